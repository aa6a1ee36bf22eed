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

struct Nightly {
  std::mutex mu;
  // Guarded by mu:
  std::unique_ptr<cron::Scheduler> scheduler;
  std::map<std::string, cron::EntryID> entries;
  std::function<std::int64_t(std::int64_t)> random;
  std::function<void()> subtitleScanAll;
};

Nightly& State() {
  static Nightly* state = new Nightly();  // never destroyed: jobs may run at exit
  return *state;
}

std::int64_t DefaultRandom(std::int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<std::int64_t>(0, n - 1)(engine);
}

// A uniform integer in [0, n) from `random`, or from the default engine.
std::int64_t Draw(const std::function<std::int64_t(std::int64_t)>& random, std::int64_t n) {
  const std::int64_t v = random ? random(n) : DefaultRandom(n);
  return v < 0 || v >= n ? 0 : v;
}

NightlyTime RandTimeWith(const std::function<std::int64_t(std::int64_t)>& random) {
  NightlyTime t;
  t.hour = 1 + static_cast<int>(Draw(random, 4));
  t.minute = static_cast<int>(Draw(random, 58));
  t.second = static_cast<int>(Draw(random, 58));
  return t;
}

void ScanAllLibraries() {
  const model::Result r = StartGlobalScan();
  if (r.Code != 0) zlog::Info("nightly global scan not started: {}", r.Msg);
}

void ScanAllSubtitles() {
  std::function<void()> scanAll;
  {
    std::lock_guard lock(State().mu);
    scanAll = State().subtitleScanAll;
  }
  if (!scanAll) {
    zlog::Info("subtitle extraction scan skipped: not installed");
    return;
  }
  scanAll();
}

struct NightlyEntry {
  const char* name;
  void (*job)();
  const char* errorFormat;
};

constexpr NightlyEntry kEntries[] = {
    {kScanAllMDBTask, ScanAllLibraries, "register scan mdb task error : {}"},
    {kScanAllSubtitleExtraTask, ScanAllSubtitles, "register scan subtitle task error : {}"},
};

}  // namespace

NightlyTime RandTime() {
  std::function<std::int64_t(std::int64_t)> random;
  {
    std::lock_guard lock(State().mu);
    random = State().random;
  }
  return RandTimeWith(random);
}

std::string NightlyExpression(const NightlyTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d %02d %02d * * ?", t.second, t.minute, t.hour);
  return buf;
}

Status Init() {
  return Init(NightlyOptions{});
}

Status Init(NightlyOptions options) {
  bool on = true;
  if (auto row = storage::GetSysMetadata(kGlobalTaskSwitchKey)) {
    on = row->Value == "1";
  } else {
    (void)storage::CreateSysMetadata(storage::SysMetadata{.Key = kGlobalTaskSwitchKey, .Value = "1", .Private = 0});
  }
  auto scheduler = std::make_unique<cron::Scheduler>(cron::Scheduler::Options{
      .clock = options.clock, .zone = options.zone, .maxSleep = options.maxSleep, .runJob = options.runJob});
  std::unique_ptr<cron::Scheduler> old;
  {
    std::lock_guard lock(State().mu);
    old = std::move(State().scheduler);
    State().scheduler = std::move(scheduler);
    State().entries.clear();
    State().random = std::move(options.random);
    State().subtitleScanAll = std::move(options.subtitleScanAll);
  }
  old.reset();  // stopped and joined outside the lock
  if (on) RegisterFuncWithSwitch();
  std::lock_guard lock(State().mu);
  State().scheduler->Start();
  return {};
}

void RegisterFuncWithSwitch() {
  std::lock_guard lock(State().mu);
  if (!State().scheduler) return;
  for (const auto& entry : kEntries) {
    if (State().entries.contains(entry.name)) {
      zlog::Info("{} task already started", entry.name);
      continue;
    }
    const NightlyTime t = RandTimeWith(State().random);
    auto id = State().scheduler->AddFunc(NightlyExpression(t), entry.job);
    if (!id) {
      zlog::Error(fmt::runtime(entry.errorFormat), id.error().Text());
      continue;
    }
    zlog::Info("{} start scan db task cron task at : {:02d}:{:02d}:{:02d}", *id, t.hour, t.minute, t.second);
    State().entries.emplace(entry.name, *id);
  }
}

void UnRegisterFuncWithSwitch() {
  std::lock_guard lock(State().mu);
  for (const auto& entry : kEntries) {
    auto it = State().entries.find(entry.name);
    if (it == State().entries.end()) continue;
    if (State().scheduler) State().scheduler->Remove(it->second);
    zlog::Info("{} task stopped: {}", entry.name, it->second);
    State().entries.erase(it);
  }
}

std::map<std::string, cron::EntryID> NightlyEntries() {
  std::lock_guard lock(State().mu);
  return State().entries;
}

cron::Scheduler* NightlyScheduler() {
  std::lock_guard lock(State().mu);
  return State().scheduler.get();
}

namespace testing {
void Reset() {
  std::unique_ptr<cron::Scheduler> old;
  {
    std::lock_guard lock(State().mu);
    old = std::move(State().scheduler);
    State().entries.clear();
    State().random = nullptr;
    State().subtitleScanAll = nullptr;
  }
}
}  // namespace testing

}  // namespace zelk::task
