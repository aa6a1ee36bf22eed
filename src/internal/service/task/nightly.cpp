/*
 * Runs the two nightly scans at random times and lets the rest of the process switch them on and
 * off. Constructing a Nightly reads the stored switch, files the entries if it is on, then starts
 * the scheduler. Each filed entry pairs a drawn time with a job, and its scheduler id is kept
 * under the entry's name so that it can be found and removed later. The package functions forward
 * to whichever Nightly is bound and do nothing, or return an empty result, without one.
 */
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "infra/zlog/zlog.h"
#include "internal/service/task/global_scan.h"
#include "internal/service/task/task.h"
#include "internal/storage/server_row.h"

namespace zelk::task {
namespace {

// The Nightly the package functions reach; set and cleared by a
// NightlyBinding, never an owner.
syncx::Bound<Nightly> boundNightly;

// A uniform integer in [0, n) from `random`, else from `engine`.
std::int64_t Draw(const std::function<std::int64_t(std::int64_t)>& random, std::mt19937_64& engine, std::int64_t n) {
  const std::int64_t v = random ? random(n) : std::uniform_int_distribution<std::int64_t>(0, n - 1)(engine);
  // An out-of-range answer from the callback becomes 0, not the nearest bound: with n = 4, both 4
  // and -1 give 0.
  return v < 0 || v >= n ? 0 : v;
}

void ScanAllLibraries() {
  // A refused start, such as one while a global scan still runs, is only logged; nothing here
  // tries again before the next night.
  const model::Result r = StartGlobalScan();
  if (r.Code != 0) zlog::Info("nightly global scan not started: {}", r.Msg);
}

void ScanAllSubtitles(const std::function<void()>& scanAll) {
  if (!scanAll) {
    zlog::Info("subtitle extraction scan skipped: not installed");
    return;
  }
  scanAll();
}

enum class NightlyJob { Libraries, Subtitles };

struct NightlyEntry {
  const char* name;
  NightlyJob job;
  const char* errorFormat;
};

constexpr NightlyEntry kEntries[] = {
    {kScanAllMDBTask, NightlyJob::Libraries, "register scan mdb task error : {}"},
    {kScanAllSubtitleExtraTask, NightlyJob::Subtitles, "register scan subtitle task error : {}"},
};

}  // namespace

std::string NightlyExpression(const NightlyTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d %02d %02d * * ?", t.second, t.minute, t.hour);
  return buf;
}

Nightly::Nightly(NightlyOptions options)
    : random_(std::move(options.random)),
      engine_(std::random_device{}()),
      subtitleScanAll_(std::move(options.subtitleScanAll)),
      scheduler_(std::make_unique<cron::Scheduler>(cron::Scheduler::Options{
          .clock = options.clock, .zone = options.zone, .maxSleep = options.maxSleep, .runJob = options.runJob})) {
  bool on = true;
  if (auto row = storage::GetSysMetadata(kGlobalTaskSwitchKey)) {
    // Only "1" means on; any other stored value leaves the entries out, though the scheduler still
    // starts, so they can be added later.
    on = row->Value == "1";
  } else {
    (void)storage::CreateSysMetadata(storage::SysMetadata{.Key = kGlobalTaskSwitchKey, .Value = "1", .Private = 0});
  }
  if (on) RegisterFuncWithSwitch();
  scheduler_->Start();
}

Nightly::~Nightly() = default;

NightlyTime Nightly::RandTime() {
  std::lock_guard lock(mu_);
  return RandTimeLocked();
}

// Requires mu_.
NightlyTime Nightly::RandTimeLocked() {
  NightlyTime t;
  // The draw order is hour, minute, second, which a scripted random source depends on. Draws of 2,
  // 7, 45 give 03:07:45.
  t.hour = 1 + static_cast<int>(Draw(random_, engine_, 4));
  t.minute = static_cast<int>(Draw(random_, engine_, 58));
  t.second = static_cast<int>(Draw(random_, engine_, 58));
  return t;
}

void Nightly::RegisterFuncWithSwitch() {
  std::lock_guard lock(mu_);
  for (const auto& entry : kEntries) {
    // Skipping a filed name keeps its id and time, and uses up no draws.
    if (entries_.contains(entry.name)) {
      zlog::Info("{} task already started", entry.name);
      continue;
    }
    const NightlyTime t = RandTimeLocked();
    // The jobs hold nothing of this object: the worker pool may run one after
    // it went.
    std::function<void()> job = ScanAllLibraries;
    if (entry.job == NightlyJob::Subtitles) job = [scanAll = subtitleScanAll_] { ScanAllSubtitles(scanAll); };
    auto id = scheduler_->AddFunc(NightlyExpression(t), std::move(job));
    if (!id) {
      // A failed entry is not recorded, so the next call tries it again with a new time, and the
      // other entry is still added.
      zlog::Error(fmt::runtime(entry.errorFormat), id.error().Text());
      continue;
    }
    zlog::Info("{} start scan db task cron task at : {:02d}:{:02d}:{:02d}", *id, t.hour, t.minute, t.second);
    entries_.emplace(entry.name, *id);
  }
}

void Nightly::UnRegisterFuncWithSwitch() {
  std::lock_guard lock(mu_);
  for (const auto& entry : kEntries) {
    auto it = entries_.find(entry.name);
    if (it == entries_.end()) continue;
    // The scheduler needs the stored id, so the removal comes before the erase that invalidates
    // the iterator.
    scheduler_->Remove(it->second);
    zlog::Info("{} task stopped: {}", entry.name, it->second);
    entries_.erase(it);
  }
}

std::map<std::string, cron::EntryID> Nightly::Entries() {
  std::lock_guard lock(mu_);
  return entries_;
}

NightlyBinding BindNightly(Nightly& nightly) {
  return {boundNightly, nightly};
}

void RegisterFuncWithSwitch() {
  if (Nightly* nightly = boundNightly.Get()) nightly->RegisterFuncWithSwitch();
}

void UnRegisterFuncWithSwitch() {
  if (Nightly* nightly = boundNightly.Get()) nightly->UnRegisterFuncWithSwitch();
}

std::map<std::string, cron::EntryID> NightlyEntries() {
  Nightly* nightly = boundNightly.Get();
  return nightly != nullptr ? nightly->Entries() : std::map<std::string, cron::EntryID>{};
}

cron::Scheduler* NightlyScheduler() {
  Nightly* nightly = boundNightly.Get();
  // The Nightly keeps ownership, so the pointer must not be used after that object ends.
  return nightly != nullptr ? &nightly->Scheduler() : nullptr;
}

}  // namespace zelk::task
