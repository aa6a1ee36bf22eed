/*
 * Keeps the termination signals blocked and pending so that one thread can collect them
 * synchronously with sigwait instead of in a handler. The same set from TerminationSet serves the
 * process-wide block, the scoped block and the wait, so a signal added there is both blocked and
 * waited for.
 */
#include "main/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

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

TerminationSignalsBlocked::TerminationSignalsBlocked() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

TerminationSignalsBlocked::~TerminationSignalsBlocked() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int WaitTerminationSignal() {
  sigset_t set = TerminationSet();
  int sig = 0;
  // sigwait answers an error number, so a failed wait is retried and sig is read only after a
  // success.
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

void WakeTerminationWaiter(pthread_t thread) {
  // The waiter returns SIGTERM exactly as for a real one; its caller must tell the two apart by
  // its own state.
  pthread_kill(thread, SIGTERM);
}

void ExitProcess(int status) {
  // _exit skips the stdio flush, so buffered output would be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace zelk::startup
