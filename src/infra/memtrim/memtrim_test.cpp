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

TEST(TrimWatchTest, TrimsAtMostOnceAPeriodAfterWorkOrPastTheGrowthBound) {
  // Each period: processor time used in it (ms; the first entry is the
  // baseline), anonymous resident MiB read then, what a trim then leaves
  // (MiB), and the decision. The bound is 10 MiB, quiet under 50 ms.
  struct Period {
    int usedMs;
    std::size_t residentMiB;
    std::size_t afterTrimMiB;
    TrimDue due;
  };
  struct Case {
    const char* name;
    std::vector<Period> periods;
  };
  constexpr auto kNo = TrimDue::kNo;
  constexpr auto kQuiet = TrimDue::kAfterBusySpell;
  constexpr auto kGrowth = TrimDue::kGrowth;
  const Case cases[] = {
      {"growth while busy trims each time it passes the bound from the last trim's size",
       {{0, 40, 0, kNo},
        {1, 40, 38, kQuiet},
        {500, 45, 0, kNo},
        {500, 48, 41, kGrowth},
        {500, 50, 0, kNo},
        {500, 51, 43, kGrowth},
        {500, 52, 0, kNo},
        {1, 50, 44, kQuiet}}},
      {"just under the bound waits, the bound itself trims",
       {{0, 30, 0, kNo}, {1, 30, 30, kQuiet}, {500, 39, 0, kNo}, {500, 40, 31, kGrowth}}},
      {"growth counts from the lowest since the trim, not from the trim",
       {{0, 60, 0, kNo}, {1, 60, 60, kQuiet}, {500, 52, 0, kNo}, {500, 61, 0, kNo}, {500, 62, 55, kGrowth}}},
      {"the quiet trim comes once even when growth is past the bound as well",
       {{0, 20, 0, kNo},
        {1, 20, 20, kQuiet},
        {500, 25, 0, kNo},
        {1, 60, 30, kQuiet},
        {1, 30, 0, kNo},
        {1, 45, 35, kGrowth}}},
      {"growth with a quiet process trims too",
       {{0, 20, 0, kNo}, {1, 20, 20, kQuiet}, {1, 31, 25, kGrowth}, {1, 26, 0, kNo}}},
      {"an unknown resident size is no growth",
       {{0, 20, 0, kNo}, {1, 20, 20, kQuiet}, {500, 0, 0, kNo}, {500, 25, 0, kNo}, {500, 30, 22, kGrowth}}},
  };
  constexpr std::size_t kMiB = 1 << 20;
  for (const auto& c : cases) {
    TrimWatch watch(milliseconds(50), 10 * kMiB);
    std::chrono::nanoseconds cpu{0};
    for (std::size_t i = 0; i < c.periods.size(); ++i) {
      const Period& p = c.periods[i];
      cpu += milliseconds(p.usedMs);
      const TrimDue due = watch.Step(cpu, p.residentMiB * kMiB);
      EXPECT_EQ(due, p.due) << c.name << ", period " << i;
      if (due != TrimDue::kNo) watch.Trimmed(p.afterTrimMiB * kMiB);
    }
  }
  TrimWatch off(milliseconds(50), 0);
  off.Step(std::chrono::nanoseconds(0), 10 * kMiB);
  EXPECT_EQ(off.Step(milliseconds(500), 900 * kMiB), TrimDue::kNo) << "no bound: only the quiet trim";
}

TEST(IdleTrimmerConcurrencyTest, TrimsAfterABurstAndStopsPromptly) {
  constexpr std::size_t kMiB = 1 << 20;
  std::atomic<long> cpuMs{0};
  std::atomic<long> steps{0};
  std::atomic<std::size_t> resident{64 * kMiB};
  std::atomic<int> trims{0};
  std::atomic<int> growthTrims{0};
  {
    IdleTrimmer trimmer(Options{.period = milliseconds(5),
                                .quietCpu = milliseconds(50),
                                .growthBound = 8 * kMiB,
                                .cpuTime =
                                    [&] {
                                      ++steps;
                                      return std::chrono::nanoseconds(milliseconds(cpuMs.load()));
                                    },
                                .resident = [&] { return resident.load(); },
                                .trim =
                                    [&](TrimDue why) {
                                      ++trims;
                                      // A trim gives most of the growth back.
                                      if (why == TrimDue::kGrowth) {
                                        ++growthTrims;
                                        resident -= 6 * kMiB;
                                      }
                                    }});
    // The start-up's trim.
    ASSERT_TRUE(testsupport::Eventually([&] { return trims.load() == 1; }));
    const long afterStart = steps.load();
    ASSERT_TRUE(testsupport::Eventually([&] { return steps.load() >= afterStart + 6; }));
    EXPECT_EQ(trims.load(), 1) << "quiet periods after a trim trim nothing more";
    cpuMs += 500;  // a burst
    ASSERT_TRUE(testsupport::Eventually([&] { return trims.load() == 2; }));
    // Two periods later the size after that trim is the baseline.
    const long after = steps.load();
    ASSERT_TRUE(testsupport::Eventually([&] { return steps.load() >= after + 2; }));
    resident += 8 * kMiB;
    ASSERT_TRUE(testsupport::Eventually([&] { return growthTrims.load() == 1; }));
    const long afterGrowth = steps.load();
    ASSERT_TRUE(testsupport::Eventually([&] { return steps.load() >= afterGrowth + 3; }));
    EXPECT_EQ(trims.load(), 3) << "the growth was given back: nothing more to trim";
  }
  // A long period must not hold up the destructor: one that waited for it
  // would hold the test up for an hour, past its time-out.
  {
    IdleTrimmer slow(Options{.period = std::chrono::hours(1),
                             .cpuTime = [] { return std::chrono::nanoseconds(0); },
                             .trim = [](TrimDue) {}});
  }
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
