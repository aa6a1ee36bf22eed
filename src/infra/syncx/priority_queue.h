// A closable priority queue with a fixed capacity: Pop answers the item that
// `Less` ranks first (the smallest); equal items come out in push order.
// QueueCore over a heap: see there for pushing, popping and closing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "infra/syncx/queue_core.h"

namespace zelk::syncx {

template <typename T, typename Less = std::less<T>>
class PriorityStore {
 public:
  explicit PriorityStore(Less less = Less()) : heap_(Order{std::move(less)}) {}

  std::size_t Size() const { return heap_.size(); }
  void Put(T item) { heap_.push(Slot{std::move(item), seq_++}); }
  T Take() {
    // top() is const; the slot is popped right after, so moving out is safe.
    T item = std::move(const_cast<Slot&>(heap_.top()).item);
    heap_.pop();
    return item;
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

  std::priority_queue<Slot, std::vector<Slot>, Order> heap_;
  std::uint64_t seq_ = 0;
};

template <typename T, typename Less = std::less<T>>
class BoundedPriorityQueue : public QueueCore<T, PriorityStore<T, Less>> {
 public:
  explicit BoundedPriorityQueue(std::size_t capacity, Less less = Less())
      : QueueCore<T, PriorityStore<T, Less>>(capacity, PriorityStore<T, Less>(std::move(less))) {}
};

}  // namespace zelk::syncx
