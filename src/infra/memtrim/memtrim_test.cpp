#include "infra/memtrim/memtrim.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace zelk::memtrim {
namespace {

using std::chrono::milliseconds;

TEST(QuietWatchTest, TrimsOnceAtTheFirstQuietPeriodAfterWork) {
  // Processor time used in each period (ms; the first entry is the baseline)
  // and the periods after which a trim is due.
  struct Case {
    const char* name;
    std::vector<int> usedMs;
    std::vector<bool> due;
  };
  const Case cases[] = {
      {"start-up counts as work", {900, 1, 1, 1}, {false, true, false, false}},
      {"a burst, then quiet", {0, 1, 400, 800, 2, 3}, {false, true, false, false, true, false}},
      {"never while busy", {0, 1, 60, 70, 80}, {false, true, false, false, false}},
      {"each burst its own trim", {0, 1, 100, 0, 100, 0}, {false, true, false, true, false, true}},
      {"just under the limit is quiet", {0, 1, 49, 49}, {false, true, false, false}},
      {"the limit itself is work", {0, 1, 50, 49}, {false, true, false, true}},
  };
  for (const auto& c : cases) {
    QuietWatch watch(milliseconds(50));
    std::chrono::nanoseconds cpu{0};
    for (std::size_t i = 0; i < c.usedMs.size(); ++i) {
      cpu += milliseconds(c.usedMs[i]);
      EXPECT_EQ(watch.Step(cpu), c.due[i]) << c.name << ", period " << i;
    }
  }
}

TEST(IdleTrimmerConcurrencyTest, TrimsAfterABurstAndStopsPromptly) {
  std::atomic<long> cpuMs{0};
  std::atomic<int> trims{0};
  {
    IdleTrimmer trimmer(Options{.period = milliseconds(5),
                                .quietCpu = milliseconds(50),
                                .cpuTime = [&] { return std::chrono::nanoseconds(milliseconds(cpuMs.load())); },
                                .trim = [&] { ++trims; }});
    // The start-up's trim.
    ASSERT_TRUE(testsupport::Eventually([&] { return trims.load() == 1; }));
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(trims.load(), 1) << "quiet periods after a trim trim nothing more";
    cpuMs += 500;  // a burst
    ASSERT_TRUE(testsupport::Eventually([&] { return trims.load() == 2; }));
  }
  // A long period must not hold up the destructor.
  const auto start = std::chrono::steady_clock::now();
  {
    IdleTrimmer slow(
        Options{.period = std::chrono::hours(1), .cpuTime = [] { return std::chrono::nanoseconds(0); }, .trim = [] {}});
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

long ResidentKb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long size = 0, resident = 0;
  if (f == nullptr || std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
  if (f != nullptr) std::fclose(f);
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST(IdleTrimmerTest, GivesBackWhatAnotherThreadFreed) {
#ifdef ZELK_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocator keeps freed memory itself";
#endif
  // Small blocks freed on a finished thread stay in its arena, held in place
  // by one block still live above them: only a trim gives them back.
  constexpr int kBlocks = 24 * 1024;
  void* kept = nullptr;
  std::thread([&] {
    std::vector<char*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(1000)));
      blocks.back()[0] = 1;
      for (int j = 0; j < 1000; j += 512) blocks.back()[j] = 1;
    }
    kept = std::malloc(1000);
    for (char* b : blocks) std::free(b);
  }).join();
  const long before = ResidentKb();
  std::atomic<long> cpuMs{0};
  {
    IdleTrimmer trimmer(Options{.period = milliseconds(5),
                                .cpuTime = [&] { return std::chrono::nanoseconds(milliseconds(cpuMs.load())); }});
    ASSERT_TRUE(testsupport::Eventually([&] { return before - ResidentKb() > 12 * 1024; }))
        << "resident " << before << " kB before, " << ResidentKb() << " kB after";
  }
  std::free(kept);
}

// The allocator's arenas, counted from its own report.
int Arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* f = ::open_memstream(&text, &size);
  if (f == nullptr) return -1;
  ::malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++n;
  std::free(text);
  return n;
}

// The arenas in use once sixteen threads are all allocating at once.
int ArenasWithSixteenBusyThreads() {
  constexpr int kThreads = 16;
  std::latch allocated(kThreads), done(1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* volatile block = std::malloc(1024);
      allocated.count_down();
      done.wait();
      std::free(block);
    });
  }
  allocated.wait();
  const int arenas = Arenas();
  done.count_down();
  return arenas;
}

TEST(CapArenasTest, BusyThreadsShareTheCappedArenas) {
#ifdef ZELK_SANITIZED
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
  // Each in a fresh process: the allocator settles its limit once, and the
  // arenas earlier tests made would count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CapArenas(2);
        const int arenas = ArenasWithSixteenBusyThreads();
        std::fprintf(stderr, "%d arenas\n", arenas);
        std::_Exit(arenas >= 1 && arenas <= 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Without the cap the same threads get arenas of their own: the count above
  // shows the cap, not a machine that never made more.
  EXPECT_EXIT(
      {
        const int arenas = ArenasWithSixteenBusyThreads();
        std::fprintf(stderr, "%d arenas\n", arenas);
        std::_Exit(arenas > 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_GE(ArenasForThisMachine(), 1);
}

}  // namespace
}  // namespace zelk::memtrim
