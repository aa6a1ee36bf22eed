#include <gtest/gtest.h>

#include <algorithm>

#include "internal/service/file_view/file_view_fixture_test.h"
#include "internal/service/play.h"

namespace zelk::service {
namespace {

using FolderSiblingTest = file_view::testing::FileViewTest;

// A video of the folder view has no parent item: its folder is its parent,
// and everything below that folder counts with it.
TEST_F(FolderSiblingTest, VideoOfTheFolderViewCountsWithEverythingBelowItsFolder) {
  Exec("UPDATE item SET logic_type = 1 WHERE guid = 'v2'");
  std::vector<std::string> got = item::GetSiblingGuidsOnlyPlayable("v2");
  std::ranges::sort(got);
  got.erase(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"v1", "v2"}));

  // Without the folder-view mark the video stands alone.
  EXPECT_EQ(item::GetSiblingGuidsOnlyPlayable("v7"), std::vector<std::string>{"v7"});
}

}  // namespace
}  // namespace zelk::service
