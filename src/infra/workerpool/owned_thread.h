// A long-lived thread with an owner that stops it and waits for it, for a
// bounded time.
//
// The process's owner starts its threads here and, at the exit, asks each to
// stop and waits for it at most its bound: a thread caught in a call with a
// long time-out of its own (a probe may wait 25 s, a play-link call 40 s)
// must not hold the exit back, since the process ends with _exit right after.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

namespace zelk::workerpool {

class OwnedThread {
 public:
  using Body = std::function<void(std::stop_token)>;

  // Not running: StopAndJoin answers true at once.
  OwnedThread() = default;
  // Runs `body` on a new thread named `name`; an exception that leaves it is
  // logged and ends only the thread (RunGuarded).
  OwnedThread(std::string name, std::chrono::milliseconds bound, Body body);
  // StopAndJoin.
  ~OwnedThread();
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  // Requests a stop through the body's token and waits, at most the bound,
  // for the body to return. Answers true when the thread ended and is joined;
  // false when it is still running past the bound: it is then logged and let
  // go (detached), left to the process's exit. The body's token and its
  // captures stay valid for as long as it runs. Later calls answer at once.
  bool StopAndJoin();
  // Requests the stop alone, for a body that must see it before the owner
  // wakes it by other means (a signal).
  void RequestStop();

  bool Running() const { return thread_.joinable(); }
  std::thread::native_handle_type NativeHandle() { return thread_.native_handle(); }

 private:
  struct State;

  std::string name_;
  std::chrono::milliseconds bound_{0};
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace zelk::workerpool
