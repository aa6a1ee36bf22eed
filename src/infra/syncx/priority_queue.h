// A closable priority queue with a fixed capacity: Pop answers the item that
// `Less` ranks first (the smallest); equal items come out in push order.
//
// Push blocks while full, TryPush never blocks. Close wakes every waiter;
// Pop drains what is left before answering nullopt. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <stop_token>
#include <vector>

namespace zelk::syncx {

template <typename T, typename Less = std::less<T>>
class BoundedPriorityQueue {
 public:
  explicit BoundedPriorityQueue(std::size_t capacity, Less less = Less())
      : capacity_(capacity == 0 ? 1 : capacity), heap_(Order{std::move(less)}) {}
  BoundedPriorityQueue(const BoundedPriorityQueue&) = delete;
  BoundedPriorityQueue& operator=(const BoundedPriorityQueue&) = delete;

  bool Push(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || heap_.size() < capacity_; });
    if (closed_) return false;
    heap_.push(Slot{std::move(item), seq_++});
    notEmpty_.notify_one();
    return true;
  }

  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || heap_.size() >= capacity_) return false;
    heap_.push(Slot{std::move(item), seq_++});
    notEmpty_.notify_one();
    return true;
  }

  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !heap_.empty(); });
    return TakeLocked();
  }

  std::optional<T> Pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, stop, [&] { return closed_ || !heap_.empty(); });
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return heap_.size();
  }

 private:
  struct Slot {
    T item;
    std::uint64_t seq;
  };
  // std::priority_queue keeps the "largest" on top, so the order is reversed.
  struct Order {
    Less less;
    bool operator()(const Slot& a, const Slot& b) const {
      if (less(a.item, b.item)) return false;
      if (less(b.item, a.item)) return true;
      return a.seq > b.seq;
    }
  };

  // Requires mu_.
  std::optional<T> TakeLocked() {
    if (heap_.empty()) return std::nullopt;
    // top() is const; the slot is popped right after, so moving out is safe.
    T item = std::move(const_cast<Slot&>(heap_.top()).item);
    heap_.pop();
    notFull_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::priority_queue<Slot, std::vector<Slot>, Order> heap_;
  std::uint64_t seq_ = 0;
  bool closed_ = false;
  std::condition_variable_any notFull_;
  std::condition_variable_any notEmpty_;
};

}  // namespace zelk::syncx
