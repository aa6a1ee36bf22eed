// The one source of time. Code reads Now() through Default(); tests install a
// FakeClock to move time without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelk::clock {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// A clock that stands still until told to move. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000))) : now_(start) {}
  TimePoint Now() const override { return now_.load(); }
  void Set(TimePoint t) { now_.store(t); }
  void Advance(std::chrono::nanoseconds d) { now_.store(now_.load() + std::chrono::duration_cast<TimePoint::duration>(d)); }

 private:
  std::atomic<TimePoint> now_;
};

// The process clock: the system clock unless a test bound another
// (binding.h).
const Clock& Default();

inline TimePoint Now() { return Default().Now(); }
inline std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}
inline std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

}  // namespace zelk::clock
