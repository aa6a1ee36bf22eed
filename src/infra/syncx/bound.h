// The object of a kind that a package's free functions reach, for as long as
// its owner binds it.
//
// Where callers deep in free functions need a process object (the image
// folders, the download queue), the package keeps its functions as thin
// forwards: a Bound<T> at namespace scope holds a non-owning pointer, which
// a Binding sets for its own lifetime. The owner keeps the Binding beside
// the object, declared after it, so that the forwards stop reaching the
// object before it goes. Bindings nest like scopes: a later one is reached
// until it ends, then the one before it again (a test may bind its own object
// inside a fixture's); they end in the reverse order of their start. Without
// a binding Get() is null and each forward documents what it answers then.
//
// Thread-safe; an object must stay alive while a call that reached it runs,
// so the owner unbinds only once nothing calls the forwards (at the exit).
//
// BoundObject<T, Bind> keeps an object and its binding together, the way an
// owner keeps most of them: a package names it once (an alias beside its
// Bind function) and owners and tests build that.
#pragma once

#include <atomic>
#include <type_traits>
#include <utility>

namespace zelk::syncx {

template <typename T>
class Bound {
 public:
  constexpr Bound() = default;
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  // The object bound now; null when none is.
  T* Get() const noexcept { return current_.load(std::memory_order_acquire); }

  class [[nodiscard]] Binding {
   public:
    Binding(Bound& slot, T& object) : slot_(&slot), object_(&object), previous_(slot.current_.exchange(&object)) {}
    // Gives the slot back to the binding before this one.
    ~Binding() {
      if (slot_ == nullptr) return;
      T* expected = object_;
      slot_->current_.compare_exchange_strong(expected, previous_);
    }
    // Moved, so that an owner may keep it where the object is (an optional
    // beside a pointer); the moved-from binding ends nothing.
    Binding(Binding&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)), object_(other.object_), previous_(other.previous_) {}
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
    Binding& operator=(Binding&&) = delete;

   private:
    Bound* slot_;
    T* object_;
    T* previous_;
  };

 private:
  std::atomic<T*> current_{nullptr};
};

// A T built from the arguments given and bound through `bind` (the package's
// Bind function, whose slot stays private to the package) for as long as it
// lives. The binding is declared after the object, so it ends first: the
// forwards stop reaching the object before it goes. Neither copied nor moved,
// since the binding holds the object's address; an owner that builds it late
// keeps it in an optional or a unique_ptr.
template <typename T, auto bind>
class BoundObject {
  static_assert(std::is_invocable_r_v<typename Bound<T>::Binding, decltype(bind), T&>,
                "bind is the Bind function of T's package");

 public:
  BoundObject() : binding_(bind(object_)) {}
  template <typename... Args, typename = std::enable_if_t<(sizeof...(Args) > 0) && std::is_constructible_v<T, Args...>>>
  explicit BoundObject(Args&&... args) : object_(std::forward<Args>(args)...), binding_(bind(object_)) {}
  BoundObject(const BoundObject&) = delete;
  BoundObject& operator=(const BoundObject&) = delete;

  T& Get() noexcept { return object_; }
  const T& Get() const noexcept { return object_; }

 private:
  T object_;
  typename Bound<T>::Binding binding_;
};

}  // namespace zelk::syncx
