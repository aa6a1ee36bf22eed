/*
 * A background thread samples processor time and anonymous resident memory once a period, passes
 * both to a TrimWatch and trims when it says so, then reports the size left as the new base for
 * growth. The watch lives on that thread's stack, so the mutex guards no shared data and only
 * serves the timed wait.
 */
#include "infra/memtrim/memtrim.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"

namespace zelk::memtrim {

bool QuietWatch::Step(std::chrono::nanoseconds cpuNow) {
  const auto used = cpuNow - last_;
  last_ = cpuNow;
  if (!started_) {
    started_ = true;
    return false;
  }
  if (used >= quietCpu_) {
    busy_ = true;
    return false;
  }
  // Clearing the mark makes the trim come once: with a 50 ms limit, periods of 400, 2 and 3 ms
  // answer false, true, false.
  const bool due = busy_;
  busy_ = false;
  return due;
}

TrimDue TrimWatch::Step(std::chrono::nanoseconds cpuNow, std::size_t resident) {
  // Stepped before any return, so its baseline moves every period. A growth trim leaves its busy
  // mark set, and the quiet trim still follows.
  const bool afterBusySpell = quiet_.Step(cpuNow);
  // Unknown (0): counted neither as growth nor as a new lowest.
  if (resident > 0) lowest_ = lowest_ ? std::min(*lowest_, resident) : resident;
  if (afterBusySpell) return TrimDue::kAfterBusySpell;
  if (growthBound_ > 0 && lowest_ && resident >= *lowest_ + growthBound_) return TrimDue::kGrowth;
  return TrimDue::kNo;
}

namespace {

std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Anonymous resident bytes: the resident pages less those backed by files
// or shared (the program's own code among them), which a trim cannot give
// back; 0 when unknown.
std::size_t AnonResident() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long size = 0, resident = 0, shared = 0;
  const int n = std::fscanf(f, "%ld %ld %ld", &size, &resident, &shared);
  std::fclose(f);
  if (n != 3 || resident < shared) return 0;
  // statm counts pages. The check above keeps a negative difference from becoming a huge unsigned
  // size.
  return static_cast<std::size_t>(resident - shared) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void TrimHeap(TrimDue why) {
  const std::size_t before = AnonResident();
  ::malloc_trim(0);
  zlog::Debug("memory trimmed {}: anonymous resident {} kB -> {} kB",
              why == TrimDue::kGrowth ? "after growth in a busy spell" : "after busy spell", before / 1024,
              AnonResident() / 1024);
}

}  // namespace

IdleTrimmer::IdleTrimmer(Options options) : options_(std::move(options)) {
  thread_ = std::jthread([this](std::stop_token stop) {
    workerpool::SetThreadName("memtrim");
    Run(stop);
  });
}

IdleTrimmer::~IdleTrimmer() {
  // The stop request ends Run's wait by itself, since that wait takes the token.
  thread_.request_stop();
  wake_.notify_all();
}

void CapArenas(int arenas) {
  // Zero would let the allocator work out its own limit, hence the floor of 1.
  if (::mallopt(M_ARENA_MAX, arenas < 1 ? 1 : arenas) != 1) {
    zlog::Warn("the allocator refused its arena limit; each busy thread may keep an arena of its own");
  }
}

int ArenasForThisMachine() {
  return static_cast<int>(workerpool::ProcessorLimit());
}

void IdleTrimmer::Run(std::stop_token stop) {
  const auto cpuTime = options_.cpuTime ? options_.cpuTime : ProcessCpuTime;
  const auto resident = options_.resident ? options_.resident : AnonResident;
  const auto trim = options_.trim ? options_.trim : TrimHeap;
  TrimWatch watch(options_.quietCpu, options_.growthBound);
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (const TrimDue due = watch.Step(cpuTime(), resident()); due != TrimDue::kNo) {
      trim(due);
      // Without this, a heap still past the old bound would be trimmed every period.
      watch.Trimmed(resident());
    }
    wake_.wait_for(lock, stop, options_.period, [] { return false; });
  }
}

}  // namespace zelk::memtrim
