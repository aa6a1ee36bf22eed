// A test seam: a function a test installs to run at a fixed point of the
// code under test (to pause it there, or to act between two of its steps).
// Empty by default; production code only ever runs it. Thread-safe: the hook
// is copied out under the lock and run outside it, so a hook may block or
// install another.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace zelk::syncx {

template <class... Args>
class TestHook {
 public:
  // Installs `hook`; an empty one resets.
  void Set(std::function<void(Args...)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  void Run(Args... args) const {
    std::function<void(Args...)> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook(args...);
  }

 private:
  mutable std::mutex mu_;
  std::function<void(Args...)> hook_;
};

}  // namespace zelk::syncx
