/*
 * Checks filter matching, selection by source file and list splitting on fixed inputs, with no
 * state shared between the tests. The expected strings pin down the edge cases: an empty filter, a
 * filter with only a negative part, a selection that comes out empty, and empty list parts.
 */
#include "support/test_selection.h"

#include <gtest/gtest.h>

namespace zelk::testsupport {
namespace {

TEST(TestSelection, FilterMatchesLikeGoogleTest) {
  struct Case {
    const char* name;
    const char* filter;
    bool matches;
  };
  // Rows with a leading '-' have an empty positive part, so a name passes unless a negative
  // pattern hits it. The last row shows that a pattern must cover the whole name, not just its
  // start.
  const Case cases[] = {
      {"Pool.Acquire", "", true},
      {"Pool.Acquire", "*", true},
      {"Pool.Acquire", "Pool.*", true},
      {"Pool.Acquire", "Po?l.Acq*", true},
      {"Pool.Acquire", "Lease.*", false},
      {"Pool.Acquire", "Lease.*:Pool.*", true},
      {"PoolConcurrency.Many", "-*Concurrency*:*Netns*", false},
      {"Pool.Acquire", "-*Concurrency*:*Netns*", true},
      {"BridgeNetns.Up", "-*Concurrency*:*Netns*", false},
      {"PoolConcurrency.Many", "*Concurrency*", true},
      {"Pool.Acquire", "*Concurrency*", false},
      {"Pool.Acquire", "*-Pool.Acquire", false},
      {"Pool.AcquireMore", "Pool.Acquire", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesTestFilter(c.name, c.filter), c.matches) << c.name << " with " << c.filter;
  }
}

TEST(TestSelection, PicksTheTestsOfTheGivenFilesOnly) {
  // Other.Pool sits in xdb, whose path ends with the same characters as db/pool_test.cpp.
  // Lease.Give has a relative path, which takes the exact comparison instead of the suffix one.
  const std::vector<DefinedTest> tests = {
      {"Store.Read", "/work/src/internal/storage/store_test.cpp"},
      {"Pool.Acquire", "/work/src/internal/storage/db/pool_test.cpp"},
      {"PoolConcurrency.Many", "/work/src/internal/storage/db/pool_test.cpp"},
      {"Other.Pool", "/work/src/internal/storage/xdb/pool_test.cpp"},
      {"Lease.Give", "src/internal/storage/db/lease_test.cpp"},
  };
  const std::vector<std::string> db = {"src/internal/storage/db/pool_test.cpp",
                                       "src/internal/storage/db/lease_test.cpp"};
  // The result follows the order of the tests, not that of the files.
  EXPECT_EQ(SelectTests(tests, db, "-*Concurrency*:*Netns*"), "Pool.Acquire:Lease.Give");
  EXPECT_EQ(SelectTests(tests, db, "*Concurrency*"), "PoolConcurrency.Many");
  EXPECT_EQ(SelectTests(tests, db, "*Netns*"), "-*") << "no test at all, not every test";
  EXPECT_EQ(SelectTests(tests, {"src/internal/storage/store_test.cpp"}, ""), "Store.Read");
}

TEST(TestSelection, SplitsListsSkippingEmptyParts) {
  EXPECT_EQ(SplitList("a,b,,c,", ','), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitList("", ',').empty());
}

}  // namespace
}  // namespace zelk::testsupport
