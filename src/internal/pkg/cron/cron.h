// A time-table scheduler for six-field expressions with seconds:
//
//   second minute hour day-of-month month day-of-week
//
// Each field takes "*", a number, a range "a-b", a step "*/n", "a-b/n" or
// "a/n" (from a to the field's end), and comma lists of these. Months may be
// named JAN..DEC and days SUN..SAT (7 is Sunday too). "?" means any day in the
// two day fields. When both day fields are restricted a day matches either;
// otherwise it must match both. Named descriptors are accepted: "@yearly"
// ("@annually"), "@monthly", "@weekly", "@daily" ("@midnight"), "@hourly" and
// "@every <duration>" (such as "@every 1h30m"; whole seconds, at least one).
//
// Times are matched on the wall clock of a zone (the process's local time by
// default). Where a change of the clock skips wall times, a time in the skip
// runs at the first instant after it; where the clock goes back, a wall time
// that comes twice runs only at its first occurrence.
//
// The scheduler reads time through an injectable clock, never sleeps longer
// than a bounded interval before looking at the clock again (so it notices a
// changed or suspended clock), and runs each job on its own thread of the
// process worker pool, so one job may run while another is still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "infra/clock/clock.h"
#include "infra/errors/errors.h"

namespace zelk::cron {

using clock::TimePoint;

// The wall clock of a place: its offset from UTC at any instant.
class Zone {
 public:
  virtual ~Zone() = default;
  // Seconds east of UTC in force at `unixSeconds`.
  virtual std::int64_t OffsetAt(std::int64_t unixSeconds) const = 0;
};

// The process's local time (the TZ environment variable, else the system's).
const Zone& LocalZone();

class FixedZone final : public Zone {
 public:
  explicit FixedZone(std::int64_t offsetSeconds) : offset_(offsetSeconds) {}
  std::int64_t OffsetAt(std::int64_t) const override { return offset_; }

 private:
  std::int64_t offset_;
};

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after `after`, in whole seconds; none when
  // the expression matches no time within five years.
  virtual std::optional<TimePoint> Next(TimePoint after) const = 0;
};

// Parses an expression or descriptor; `zone` must outlive the schedule.
Expected<std::shared_ptr<const Schedule>> Parse(std::string_view expr, const Zone& zone = LocalZone());

using EntryID = std::int64_t;

class Scheduler {
 public:
  struct Options {
    const clock::Clock* clock = nullptr;  // null: the process clock
    const Zone* zone = nullptr;           // null: local time
    // The longest wait before the clock is read again.
    std::chrono::milliseconds maxSleep = std::chrono::seconds(60);
    // Starts a due job; empty: on the process worker pool, guarded so that a
    // failing job is logged and ends alone.
    std::function<void(const std::string& name, std::function<void()> job)> runJob{};
  };
  struct Entry {
    EntryID id = 0;
    std::string expr;
    TimePoint next;
  };

  Scheduler();
  explicit Scheduler(Options options);
  ~Scheduler();  // stops and joins the scheduler thread
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job that runs at every activation of `expr`; a bad expression is
  // answered with the parser's error. Safe while running.
  Expected<EntryID> AddFunc(std::string_view expr, std::function<void()> job);
  // Removes an entry; an unknown id changes nothing.
  void Remove(EntryID id);
  std::vector<Entry> Entries() const;

  // Starts the scheduler thread; a second Start does nothing.
  void Start();
  // Stops and joins the thread; running jobs go on.
  void Stop();

  // Starts every job whose activation has come by the clock and moves it on
  // to its next activation after now (missed activations run once). Answers
  // how many were started. The scheduler thread calls it; tests may too.
  int RunDue();

 private:
  struct Item {
    std::string expr;
    std::shared_ptr<const Schedule> schedule;
    std::function<void()> job;
    std::optional<TimePoint> next;
  };
  const clock::Clock& Clock() const;
  void Loop(std::stop_token stop);

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  // Guarded by mu_:
  std::map<EntryID, Item> entries_;
  EntryID lastId_ = 0;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace zelk::cron
