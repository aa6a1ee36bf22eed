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
// inside a fixture's). They are meant to end in the reverse order of their
// start; when they do not, the slot still reaches the latest binding alive,
// never an object whose binding has ended. Without a binding Get() is null
// and each forward documents what it answers then.
//
// Thread-safe; an object must stay alive while a call that reached it runs,
// so the owner unbinds only once nothing calls the forwards (at the exit).
//
// BoundObject<T, Bind> keeps an object and its binding together, the way an
// owner keeps most of them: a package names it once (an alias beside its
// Bind function) and owners and tests build that.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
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
    Binding(Bound& slot, T& object) : slot_(&slot), object_(&object) {
      std::lock_guard lock(slot.mu_);
      Link(slot.latest_);
      slot.latest_ = this;
      slot.current_.store(object_, std::memory_order_release);
    }
    // Gives the slot back to the latest binding still alive. Owners end their
    // bindings in the reverse order of their start, but one that does not
    // (an owner torn down early, a test's object outliving a fixture's) must
    // still never leave the slot on an object that is gone.
    ~Binding() {
      if (slot_ == nullptr) return;
      std::lock_guard lock(slot_->mu_);
      Unlink();
      slot_->current_.store(slot_->latest_ == nullptr ? nullptr : slot_->latest_->object_, std::memory_order_release);
    }
    // Moved, so that an owner may keep it where the object is (an optional
    // beside a pointer); the moved-from binding ends nothing. The moved-to
    // one takes the moved-from one's place among the slot's bindings.
    Binding(Binding&& other) noexcept : slot_(other.slot_), object_(other.object_) {
      if (slot_ == nullptr) return;
      std::lock_guard lock(slot_->mu_);
      Link(other.previous_);
      if (other.next_ != nullptr) {
        next_ = other.next_;
        next_->previous_ = this;
      } else {
        slot_->latest_ = this;
      }
      other.slot_ = nullptr;
      other.previous_ = other.next_ = nullptr;
    }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
    Binding& operator=(Binding&&) = delete;

   private:
    // Both under the slot's mutex.
    void Link(Binding* previous) noexcept {
      previous_ = previous;
      if (previous_ != nullptr) previous_->next_ = this;
    }
    void Unlink() noexcept {
      if (previous_ != nullptr) previous_->next_ = next_;
      if (next_ != nullptr) {
        next_->previous_ = previous_;
      } else {
        slot_->latest_ = previous_;
      }
    }

    Bound* slot_;
    T* object_;
    // The bindings of the slot still alive, oldest first.
    Binding* previous_ = nullptr;
    Binding* next_ = nullptr;
  };

 private:
  // Binding and unbinding are rare and take the mutex; Get() is hot and only
  // loads current_, the object of latest_, kept in step under the mutex.
  std::mutex mu_;
  Binding* latest_ = nullptr;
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
  BoundObject() : binding_(std::in_place, bind(object_)) {}
  template <typename... Args, typename = std::enable_if_t<(sizeof...(Args) > 0) && std::is_constructible_v<T, Args...>>>
  explicit BoundObject(Args&&... args) : object_(std::forward<Args>(args)...), binding_(std::in_place, bind(object_)) {}
  BoundObject(const BoundObject&) = delete;
  BoundObject& operator=(const BoundObject&) = delete;

  T& Get() noexcept { return object_; }
  const T& Get() const noexcept { return object_; }

  // Ends the binding ahead of the object: the forwards stop reaching it
  // while whoever still holds it (a thread stopping past its owner's bound)
  // keeps using it.
  void Unbind() noexcept { binding_.reset(); }

 private:
  T object_;
  std::optional<typename Bound<T>::Binding> binding_;
};

}  // namespace zelk::syncx
