// The closable, capacity-bounded queue that BoundedQueue (first in, first
// out) and BoundedPriorityQueue (smallest first) share: what differs between
// them is only the store the items wait in.
//
// Push blocks while the queue is full; TryPush never blocks and reports
// whether the item was taken. Close wakes every waiter: pushes then fail and
// Pop drains what is left before answering "closed" (std::nullopt).
// Thread-safe; not copyable.
//
// A Store keeps the items (guarded by the queue's mutex): Size(), Put(T) and
// Take(), which is only called when Size() is not 0.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace zelk::syncx {

template <typename T, typename Store>
class QueueCore {
 public:
  explicit QueueCore(std::size_t capacity, Store store = Store())
      : capacity_(capacity == 0 ? 1 : capacity), store_(std::move(store)) {}
  QueueCore(const QueueCore&) = delete;
  QueueCore& operator=(const QueueCore&) = delete;

  // Waits for room. False when the queue is (or becomes) closed.
  bool Push(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || store_.Size() < capacity_; });
    return PutLocked(std::move(item));
  }

  // Waits for room until `stop` is requested. False when stopped or closed.
  bool Push(T item, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!notFull_.wait(lock, stop, [&] { return closed_ || store_.Size() < capacity_; })) return false;
    return PutLocked(std::move(item));
  }

  // Never waits. False when the queue is full or closed.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (store_.Size() >= capacity_) return false;
    return PutLocked(std::move(item));
  }

  // Waits for an item; nullopt once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || store_.Size() != 0; });
    return TakeLocked();
  }

  // As Pop, but also gives up (nullopt) when `stop` is requested.
  std::optional<T> Pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, stop, [&] { return closed_ || store_.Size() != 0; });
    return TakeLocked();
  }

  // As Pop(stop), and adds one to `inHand` before the queue lets go of the
  // item, so that an observer that reads Size() and then `inHand` never
  // misses it. The caller takes the one off when it is done with the item.
  std::optional<T> Pop(std::stop_token stop, std::atomic<std::int64_t>& inHand) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, stop, [&] { return closed_ || store_.Size() != 0; });
    auto item = TakeLocked();
    if (item) inHand.fetch_add(1);
    return item;
  }

  // As Pop, but gives up (nullopt) after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    notEmpty_.wait_for(lock, timeout, [&] { return closed_ || store_.Size() != 0; });
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return store_.Size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  // Require mu_.
  bool PutLocked(T item) {
    if (closed_) return false;
    store_.Put(std::move(item));
    notEmpty_.notify_one();
    return true;
  }
  std::optional<T> TakeLocked() {
    if (store_.Size() == 0) return std::nullopt;
    std::optional<T> item(store_.Take());
    notFull_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  Store store_;
  bool closed_ = false;
  std::condition_variable_any notFull_;
  std::condition_variable_any notEmpty_;
};

}  // namespace zelk::syncx
