// Signals and the orderly exit.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <string>

namespace zelk::startup {

// Blocks HUP, INT, QUIT, ILL, ABRT, SEGV and TERM in the calling thread and
// ignores SIGPIPE. Call in main before any thread starts, so that every
// thread inherits the mask and only the watcher takes these signals (until
// the watcher runs they wait, pending).
void BlockTerminationSignals();

// The name a signal is logged with ("terminated", "interrupt", ...).
std::string SignalName(int signal);

// Blocks the termination signals in the calling thread for its life and then
// restores the mask it found; a thread started meanwhile inherits the block.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked();
  ~TerminationSignalsBlocked();
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Waits for the next termination signal aimed at the process or at the
// calling thread and answers it. The calling thread must have them blocked.
int WaitTerminationSignal();

// Wakes a thread in WaitTerminationSignal with a signal aimed at it alone.
void WakeTerminationWaiter(pthread_t thread);

// Flushes standard streams and ends the process at once; threads still
// running are not joined and no static destructor runs.
[[noreturn]] void ExitProcess(int status);

}  // namespace zelk::startup
