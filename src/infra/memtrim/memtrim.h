// Gives the memory a burst of work freed back to the system once the process
// has gone quiet, and during a long busy spell once it has grown by a bound.
//
// The allocator keeps what its threads free (in an arena per busy thread, up
// to eight per processor; MALLOC_ARENA_MAX caps them) for their next
// requests, and returns free memory at the top of a heap only past a
// threshold that grows with the largest block ever freed: on
// a NAS that is megabytes held after every burst of requests. A trim walks
// every arena and returns its free pages, which costs the next burst some page
// faults; so it runs once after each busy spell, when the process's processor
// time shows it quiet, and never on the request path (fixing the allocator's
// thresholds for all threads instead cost the front door a third of its
// throughput). A busy spell as long as a large library's scan (many minutes)
// would otherwise hold every page it ever freed until it ends, a peak that
// grows with the library: the trimmer also trims, at most once a period, when
// the process's anonymous resident memory has grown by a bound since the last
// trim.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace zelk::memtrim {

// Decides, from the process's processor time read once a period, when to
// trim: at the first quiet period after one or more busy ones. The start-up
// counts as busy. Not thread-safe: one owner steps it.
class QuietWatch {
 public:
  // A period with less processor time than `quietCpu` is quiet.
  explicit QuietWatch(std::chrono::nanoseconds quietCpu) : quietCpu_(quietCpu) {}
  // Takes the processor time used so far; true when a trim is due now. The
  // first call only sets the baseline.
  bool Step(std::chrono::nanoseconds cpuNow);

 private:
  const std::chrono::nanoseconds quietCpu_;
  bool started_ = false;
  bool busy_ = true;
  std::chrono::nanoseconds last_{0};
};

// Why a period ends in a trim.
enum class TrimDue {
  kNo,
  kAfterBusySpell,  // the first quiet period after busy ones
  kGrowth,          // the resident memory grew by the bound since the last trim
};

// Decides once a period whether to trim: after a busy spell (QuietWatch), or
// when the anonymous resident memory has grown by `growthBound` bytes over
// the lowest it was since the last trim (or the start). The growth counts
// from the lowest point so that memory the allocator gave back on its own is
// not counted as still held; a trim takes the size after it as the new
// lowest. Not thread-safe: one owner steps it.
class TrimWatch {
 public:
  // A zero `growthBound` trims only after busy spells.
  TrimWatch(std::chrono::nanoseconds quietCpu, std::size_t growthBound) : quiet_(quietCpu), growthBound_(growthBound) {}
  // Takes the processor time used so far and the resident bytes now; the
  // first call only sets the baselines.
  TrimDue Step(std::chrono::nanoseconds cpuNow, std::size_t resident);
  // Takes the resident bytes right after a trim.
  void Trimmed(std::size_t resident) {
    if (resident > 0) lowest_ = resident;
  }

 private:
  QuietWatch quiet_;
  const std::size_t growthBound_;
  std::optional<std::size_t> lowest_;
};

struct Options {
  std::chrono::milliseconds period{std::chrono::seconds(10)};
  // Under half a percent of one processor: a server that only sweeps its
  // caches and answers the odd request.
  std::chrono::nanoseconds quietCpu{std::chrono::milliseconds(50)};
  // Growth of the anonymous resident memory since the last trim that trims
  // in a busy spell; 0: only after busy spells. Read from /proc/self/statm,
  // about 10 us a period: the allocator's own count of its free memory walks
  // every free block under its arenas' locks (50 ms in a fragmented heap),
  // and does not tell pages already given back from resident ones. 8 MiB is
  // a trim every minute or two of a large library's scan.
  std::size_t growthBound = std::size_t{8} << 20;
  // The processor time the process has used; null: CLOCK_PROCESS_CPUTIME_ID.
  std::function<std::chrono::nanoseconds()> cpuTime = nullptr;
  // The process's anonymous resident bytes (its heap and stacks, not the
  // mapped files); null: read from /proc/self/statm.
  std::function<std::size_t()> resident = nullptr;
  // Gives free memory back; null: malloc_trim(0), logged with the resident
  // size before and after and the reason.
  std::function<void(TrimDue why)> trim = nullptr;
};

// Steps a TrimWatch once a period on its own thread ("memtrim") and trims
// when it says so. The destructor stops and joins the thread.
class IdleTrimmer {
 public:
  explicit IdleTrimmer(Options options = {});
  ~IdleTrimmer();
  IdleTrimmer(const IdleTrimmer&) = delete;
  IdleTrimmer& operator=(const IdleTrimmer&) = delete;

 private:
  void Run(std::stop_token stop);

  const Options options_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined first
};

// Caps the allocator's arenas at `arenas` (at least 1) for the rest of the
// process. Left alone, the allocator gives a thread that finds every arena
// busy a new one, up to eight per processor, and each arena keeps what its
// threads freed (its free top, and the pages its surviving small blocks pin)
// for itself: a scan keeps some sixty threads busy and held more in its
// arenas than it used. Call it first in main: the allocator settles its
// limit for good the first time it needs a ninth arena.
void CapArenas(int arenas);

// The cap the server runs with: one arena per processor, as the process's
// pools count them. At 100,000 files it holds the scan's peak 6 MiB lower
// than two per processor (99.6 against 105.7 MiB on 8 processors) for the
// same files per second against the services, though the scan's threads wait
// on each other's arenas a little more: its ceiling against services that
// answer at once is 5 % lower.
int ArenasForThisMachine();

}  // namespace zelk::memtrim
