#include "main/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"

namespace zelk::startup {
namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGSEGV, SIGTERM}) sigaddset(&set, s);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(signal);
  }
}

void StartShutdownWatcher(const StartupHooks& hooks) {
  std::thread([hooks] {
    workerpool::SetThreadName("shutdown");
    sigset_t set = TerminationSet();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    const std::string name = SignalName(sig);
    zlog::Info("Received System Signal: ({}), Start to Exit!", name);
    workerpool::RunGuarded("FlushPendingIndexes", hooks.searchFlush);
    zlog::Info("Received System Signal: ({}), Flush Pending Indexes!", name);
    workerpool::RunGuarded("CloseAll", hooks.searchCloseAll);
    zlog::Info("Received System Signal: ({}), Stop Search Engine!", name);
    workerpool::RunGuarded("storage.Close", hooks.storageClose);
    zlog::Info("Received System Signal: ({}), Close Storage!", name);
    workerpool::RunGuarded("mdns.Close", hooks.mdnsClose);
    zlog::Info("Received System Signal: ({}), Close MDNS!", name);
    zlog::Info("Received System Signal: ({}), Eixt!", name);
    ExitProcess(0);
  }).detach();
}

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace zelk::startup
