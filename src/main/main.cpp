// zelk-media: the media-library server.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "main/flags.h"
#include "main/hooks.h"
#include "main/shutdown.h"
#include "main/start.h"

namespace {

// Set before any thread starts. The allocator's defaults suit a large
// machine: an arena per thread (up to eight per core), each holding on to
// what its thread once freed, and thresholds that grow with the largest block
// ever freed, after which freed memory is kept rather than returned. On a
// NAS that is megabytes left behind after every burst of requests. Two arenas
// keep the threads' small blocks together; blocks from 128 KiB are mapped and
// unmapped on their own, and free memory at the top of a heap is returned
// past 128 KiB (the allocator's first values, kept from growing).
void TuneAllocator() {
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelk::startup;
  TuneAllocator();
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
      std::fputs("0.9.0\n", stdout);
      ExitProcess(0);
    case FlagOutcome::PrintHelp:
      std::fputs(UsageText(program).c_str(), stderr);
      ExitProcess(0);
    case FlagOutcome::Run:
      break;
  }
  StartupHooks hooks = DefaultHooks();
  ExitProcess(Start(parsed.params, hooks));
}
