// zelk-media: the media-library server.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "infra/memtrim/memtrim.h"
#include "main/flags.h"
#include "main/hooks.h"
#include "main/process.h"
#include "main/shutdown.h"

int main(int argc, char** argv) {
  using namespace zelk::startup;
  // Before any thread allocates: the allocator settles its arena limit once.
  zelk::memtrim::CapArenas(zelk::memtrim::ArenasForThisMachine());
  BlockTerminationSignals();

  const std::string program = argc > 0 ? argv[0] : "zelk-media";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagParse parsed = GetConfigFromFlag(args);
  switch (parsed.outcome) {
    case FlagOutcome::Error:
      std::fprintf(stderr, "%s\n", parsed.message.c_str());
      if (parsed.withUsage) std::fputs(UsageText(program).c_str(), stderr);
      ExitProcess(2);
    case FlagOutcome::PrintVersion:
      std::fputs(ZELK_VERSION "\n", stdout);
      ExitProcess(0);
    case FlagOutcome::PrintHelp:
      std::fputs(UsageText(program).c_str(), stderr);
      ExitProcess(0);
    case FlagOutcome::Run:
      break;
  }
  // Not destroyed: the process ends with _exit, here after serving ended or
  // at the end of the orderly exit a signal starts.
  ProcessOptions options;
  options.hooks = DefaultHooks();
  Process process(std::move(options));
  ExitProcess(process.Run(parsed.params));
}
