// A member the process object builds during its run and frees as it stops:
// kept on the heap, so that when a stop step let go past its bound may still
// reach it, the process can hand it over instead of freeing it under that
// step.
#pragma once

#include <memory>
#include <utility>

namespace zelk::startup {

// As std::optional<T>, as far as the process object uses one.
template <typename T>
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  template <typename... Args>
  T& emplace(Args&&... args) {
    object_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *object_;
  }
  void reset() { object_.reset(); }
  // The object, which this no longer holds; null when it held none.
  std::shared_ptr<void> HandOver() { return std::shared_ptr<T>(std::move(object_)); }

  bool has_value() const { return object_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T* operator->() const { return object_.get(); }
  T& operator*() const { return *object_; }

 private:
  std::unique_ptr<T> object_;
};

}  // namespace zelk::startup
