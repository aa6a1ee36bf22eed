// Work arrays that a thread keeps from one cut to the next. A cut of a long
// text needs arrays as long as the text; allocating them afresh on every call
// costs more in page faults and cold cache than the cut itself, so each
// thread reuses its own. What a thread keeps is capped: after a cut that
// needed more than kScratchKeepBytes, the arrays are given back.
#pragma once

#include <cstddef>
#include <vector>

namespace zelk::hmm {

// About what the cut of a 3 MB text needs.
inline constexpr std::size_t kScratchKeepBytes = std::size_t{64} << 20;

template <class T>
std::size_t CapacityBytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

// The calling thread's S for the lifetime of the lease. S is default
// constructible and has `std::size_t Bytes() const`. A nested lease of the
// same S on the same thread gets a fresh S of its own.
template <class S>
class ScratchLease {
 public:
  ScratchLease() {
    Slot& slot = TheSlot();
    if (!slot.busy) {
      slot.busy = true;
      s_ = &slot.scratch;
    } else {
      s_ = &own_;
    }
  }
  ~ScratchLease() {
    if (s_ == &own_) return;
    if (s_->Bytes() > kScratchKeepBytes) *s_ = S{};
    TheSlot().busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  S& operator*() { return *s_; }
  S* operator->() { return s_; }

 private:
  struct Slot {
    S scratch;
    bool busy = false;
  };
  static Slot& TheSlot() {
    // Scratch space of the thread, lent to one user at a time.
    thread_local Slot slot;
    return slot;
  }
  S own_{};
  S* s_ = nullptr;
};

}  // namespace zelk::hmm
