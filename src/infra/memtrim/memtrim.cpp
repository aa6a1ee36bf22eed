#include "infra/memtrim/memtrim.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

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
  const bool due = busy_;
  busy_ = false;
  return due;
}

namespace {

std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Resident kilobytes, for the log line; 0 when unknown.
long ResidentKb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long size = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : 0;
}

void TrimHeap() {
  const long before = ResidentKb();
  ::malloc_trim(0);
  zlog::Debug("memory trimmed after busy spell: resident {} kB -> {} kB", before, ResidentKb());
}

}  // namespace

IdleTrimmer::IdleTrimmer(Options options) : options_(std::move(options)) {
  thread_ = std::jthread([this](std::stop_token stop) {
    workerpool::SetThreadName("memtrim");
    Run(stop);
  });
}

IdleTrimmer::~IdleTrimmer() {
  thread_.request_stop();
  wake_.notify_all();
}

void CapArenas(int arenas) {
  if (::mallopt(M_ARENA_MAX, arenas < 1 ? 1 : arenas) != 1) {
    zlog::Warn("the allocator refused its arena limit; each busy thread may keep an arena of its own");
  }
}

int ArenasForThisMachine() {
  return static_cast<int>(2 * workerpool::ProcessorLimit());
}

void IdleTrimmer::Run(std::stop_token stop) {
  const auto cpuTime = options_.cpuTime ? options_.cpuTime : ProcessCpuTime;
  const auto trim = options_.trim ? options_.trim : TrimHeap;
  QuietWatch watch(options_.quietCpu);
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (watch.Step(cpuTime())) trim();
    wake_.wait_for(lock, stop, options_.period, [] { return false; });
  }
}

}  // namespace zelk::memtrim
