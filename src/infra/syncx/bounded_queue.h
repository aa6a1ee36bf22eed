// A closable FIFO queue with a fixed capacity (QueueCore over a deque: see
// there for pushing, popping and closing).
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "infra/syncx/queue_core.h"

namespace zelk::syncx {

template <typename T>
struct FifoStore {
  std::deque<T> items;

  std::size_t Size() const { return items.size(); }
  void Put(T item) { items.push_back(std::move(item)); }
  T Take() {
    T item = std::move(items.front());
    items.pop_front();
    return item;
  }
};

template <typename T>
class BoundedQueue : public QueueCore<T, FifoStore<T>> {
 public:
  explicit BoundedQueue(std::size_t capacity) : QueueCore<T, FifoStore<T>>(capacity) {}
};

}  // namespace zelk::syncx
