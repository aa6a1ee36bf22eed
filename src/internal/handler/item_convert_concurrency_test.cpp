// Several requests enriching their lists at once: every entry is finished by
// the time its patch returns, and each request sees only its own entries.
#include <gtest/gtest.h>

#include <thread>

#include "internal/handler/item_browse_fixture_test.h"
#include "internal/handler/item_convert.h"

namespace zelk::handler {
namespace {

using ItemConvertConcurrencyTest = testing::BrowseTest;

TEST_F(ItemConvertConcurrencyTest, ParallelRequestsFinishEveryEntry) {
  constexpr int kShows = 40;
  for (int i = 0; i < kShows; ++i) {
    const std::string show = G("show" + std::to_string(i));
    AddItem({.Guid = show, .Type = itemtype::TV, .Title = "Show"}, lib_);
    for (int s = 0; s <= i % 3; ++s) {
      AddItem({.Guid = show + "-s" + std::to_string(s), .Type = itemtype::Season, .ParentGuid = show}, lib_);
    }
  }
  std::vector<std::thread> requests;
  std::vector<int> wrong(4, 0);
  for (int r = 0; r < 4; ++r) {
    requests.emplace_back([&, r] {
      for (int round = 0; round < 5; ++round) {
        std::vector<model::ItemInfo> list;
        for (int i = 0; i < kShows; ++i) list.push_back({.Guid = G("show" + std::to_string(i)), .Type = "TV"});
        patchTVAndMediaDBInfo(list, {lib_});
        for (int i = 0; i < kShows; ++i) {
          if (list[i].LocalNumberOfSeasons != i % 3 + 1 || list[i].AncestorName != "Movies") ++wrong[r];
        }
      }
    });
  }
  for (std::thread& t : requests) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace zelk::handler
