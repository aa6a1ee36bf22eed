/*
 * Keeps jobs with their next activation in a table under one mutex and starts those that are due.
 * RunDue picks the due jobs and moves them on under the lock, then starts them after releasing it.
 * Start runs Loop on a thread that alternates RunDue with a bounded wait, and adding, removing or
 * stopping cuts that wait short.
 */
#include <algorithm>
#include <utility>

#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/cron/cron.h"

namespace zelk::cron {

Scheduler::Scheduler() : Scheduler(Options{}) {}

Scheduler::Scheduler(Options options) : options_(std::move(options)) {
  // A wait of zero or less would make the loop spin.
  if (options_.maxSleep <= std::chrono::milliseconds::zero()) options_.maxSleep = std::chrono::seconds(60);
  if (!options_.runJob) {
    options_.runJob = [](const std::string& name, std::function<void()> job) {
      auto guarded = [name, job = std::move(job)] { workerpool::RunGuarded(name, job); };
      if (!workerpool::WorkerPool().Submit(guarded)) zlog::Error("cron job {} not started: worker pool stopped", name);
    };
  }
}

Scheduler::~Scheduler() {
  Stop();
}

const clock::Clock& Scheduler::Clock() const {
  return options_.clock ? *options_.clock : clock::Default();
}

Expected<EntryID> Scheduler::AddFunc(std::string_view expr, std::function<void()> job) {
  auto schedule = Parse(expr, options_.zone ? *options_.zone : LocalZone());
  if (!schedule) return std::unexpected(schedule.error());
  const TimePoint now = Clock().Now();
  EntryID id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++lastId_;
    // An expression with no coming activation is still stored and gets an id, but it never runs
    // and Entries leaves it out.
    entries_.emplace(id, Item{std::string(expr), *schedule, std::move(job), (*schedule)->Next(now)});
  }
  changed_.notify_all();
  return id;
}

void Scheduler::Remove(EntryID id) {
  {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }
  changed_.notify_all();
}

std::vector<Scheduler::Entry> Scheduler::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> list;
  for (const auto& [id, item] : entries_) {
    if (item.next) list.push_back(Entry{id, item.expr, *item.next});
  }
  std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.next < b.next; });
  return list;
}

int Scheduler::RunDue() {
  std::vector<std::pair<std::string, std::function<void()>>> due;
  {
    std::lock_guard lock(mu_);
    const TimePoint now = Clock().Now();
    for (auto& [id, item] : entries_) {
      if (!item.next || *item.next > now) continue;
      due.emplace_back("cron entry " + std::to_string(id) + " (" + item.expr + ")", item.job);
      item.next = item.schedule->Next(now);
    }
  }
  // Started outside the lock: a job may add or remove entries.
  for (auto& [name, job] : due) options_.runJob(name, std::move(job));
  return static_cast<int>(due.size());
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void Scheduler::Stop() {
  // The thread is taken out under the lock but joined without it, because Loop needs mu_ to
  // finish. Stop must not run on the scheduler thread itself, which would then join itself.
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  thread.request_stop();
  changed_.notify_all();
  thread.join();
}

void Scheduler::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    RunDue();
    std::unique_lock lock(mu_);
    // Sleep until the earliest activation, but never longer than maxSleep:
    // the clock may be set or the machine suspended meanwhile.
    const TimePoint now = Clock().Now();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(options_.maxSleep);
    for (const auto& [id, item] : entries_) {
      if (!item.next) continue;
      // Rounded up so that the wait does not end a fraction before the activation.
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(*item.next - now);
      // Keeps the shortest wait so far and turns an overdue activation into zero: 60 s, then
      // entries due in 7 s and 20 s, gives 7 s.
      wait = std::clamp(until, std::chrono::milliseconds::zero(), wait);
    }
    // The id is compared as well because an add and a remove during one wait leave the size
    // unchanged.
    const std::size_t seen = entries_.size();
    const EntryID lastSeen = lastId_;
    changed_.wait_for(lock, stop, wait, [&] { return entries_.size() != seen || lastId_ != lastSeen; });
  }
}

}  // namespace zelk::cron
