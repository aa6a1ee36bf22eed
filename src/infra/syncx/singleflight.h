// Call coalescing: concurrent calls with the same key share one run of the
// function and its result. A call that arrives after the run finished starts
// a new one. Thread-safe.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zelk::syncx {

template <typename V>
class SingleFlight {
 public:
  V Do(const std::string& key, const std::function<V()>& fn) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_future<V> running = it->second;
      lock.unlock();
      return running.get();
    }
    std::promise<V> promise;
    calls_.emplace(key, promise.get_future().share());
    lock.unlock();
    try {
      V value = fn();
      promise.set_value(value);
      Forget(key);
      return value;
    } catch (...) {
      promise.set_exception(std::current_exception());
      Forget(key);
      throw;
    }
  }

 private:
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_future<V>> calls_;  // guarded by mu_
};

}  // namespace zelk::syncx
