#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/service/file_view/file_view.h"
#include "internal/service/file_view/file_view_fixture_test.h"

namespace zelk::file_view {
namespace {

using testing::FileViewTest;

// The scan reaches the same new folders from many files at once: every
// caller must get the same ids, and each folder must get one record.
TEST_F(FileViewTest, ConcurrencyFirstLookupsMakeOneRecordPerFolder) {
  constexpr int kThreads = 8;
  std::vector<std::vector<model::FileViewJump>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { got[i] = GenFileViewItemBetween(lib_, "/m/a/b/c"); });
    }
  }
  ASSERT_EQ(got[0].size(), 4u);
  for (const auto& crumbs : got) EXPECT_EQ(crumbs, got[0]);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item WHERE type = 'Directory'"), 3);
}

// Two marks of the same folder by one user: the second never queues behind
// the first; it either ran after it or was refused with -8.
TEST_F(FileViewTest, ConcurrencyMarksOfOneFolderFailFast) {
  const std::string a = GenFileViewItemBetween(lib_, "/m/a").back().FvGuid;
  constexpr int kThreads = 6;
  std::vector<Expected<bool>> got(kThreads, false);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { got[i] = WatchedFileView({.UserGuid = "u", .ItemGuid = a}); });
    }
  }
  int done = 0;
  for (const auto& r : got) {
    if (r) {
      ++done;
    } else {
      EXPECT_EQ(r.error().Code(), -8);
    }
  }
  EXPECT_GE(done, 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_user_play WHERE user_guid = 'u' AND watched = 1"),
            Scalar("SELECT COUNT(*) FROM item_user_play WHERE user_guid = 'u'"));
  EXPECT_EQ(Record("v1").first, 1);
  EXPECT_EQ(Record("v7").first, -1);
}

}  // namespace
}  // namespace zelk::file_view
