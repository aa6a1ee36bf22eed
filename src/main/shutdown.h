// Signals and the orderly exit.
#pragma once

#include <string>

#include "main/hooks.h"

namespace zelk::startup {

// Blocks HUP, INT, QUIT, ILL, ABRT, SEGV and TERM in the calling thread and
// ignores SIGPIPE. Call in main before any thread starts, so that every
// thread inherits the mask and only the watcher takes these signals (until
// the watcher runs they wait, pending).
void BlockTerminationSignals();

// The name a signal is logged with ("terminated", "interrupt", ...).
std::string SignalName(int signal);

// Starts the thread that waits for the first termination signal and then
// flushes the search index, closes it, closes the library database, stops
// DNS-SD and ends the process with status 0.
void StartShutdownWatcher(const StartupHooks& hooks);

// Flushes standard streams and ends the process at once; threads still
// running are not joined and no static destructor runs.
[[noreturn]] void ExitProcess(int status);

}  // namespace zelk::startup
