#include "infra/workerpool/owned_thread.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"

namespace zelk::workerpool {

// Shared with the thread, so that a thread let go past its bound still finds
// its stop source and the flag it sets when done.
struct OwnedThread::State {
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable ended;
  bool done = false;  // guarded by mu
};

OwnedThread::OwnedThread(std::string name, std::chrono::milliseconds bound, Body body)
    : name_(std::move(name)), bound_(bound), state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, name = name_, body = std::move(body)] {
    SetThreadName(name);
    RunGuarded(name, [&] { body(state->stop.get_token()); });
    {
      std::lock_guard lock(state->mu);
      state->done = true;
    }
    state->ended.notify_all();
  });
}

OwnedThread::~OwnedThread() {
  StopAndJoin();
}

void OwnedThread::RequestStop() {
  if (state_) state_->stop.request_stop();
}

bool OwnedThread::StopAndJoin() {
  if (!thread_.joinable()) return true;
  state_->stop.request_stop();
  bool ended = false;
  {
    std::unique_lock lock(state_->mu);
    ended = state_->ended.wait_for(lock, bound_, [&] { return state_->done; });
  }
  if (ended) {
    thread_.join();
    return true;
  }
  zlog::Warn("thread {} still running after {} ms: the exit does not wait for it", name_, bound_.count());
  // Detached on purpose: the owner ends the process next, and the thread owns
  // what it uses (the shared state and its own captures).
  thread_.detach();
  return false;
}

}  // namespace zelk::workerpool
