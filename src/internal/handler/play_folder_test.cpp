// The play decision on a folder of the folder view.
#include <gtest/gtest.h>

#include "internal/handler/play.h"
#include "internal/service/file_view/file_view_fixture_test.h"
#include "internal/storage/user.h"

namespace zelk::handler {
namespace {

// Checks which video the play decision picks for a folder of the folder view, going through
// GetPlayInfo as a client would. SetUp adds two videos beside the fixture's own and looks up the
// folder's guid. The test then writes play records with Mark and reads the answer with Chosen,
// each step building on the records left by the one before, so the order of the steps matters.
class PlayFolderViewTest : public file_view::testing::FileViewTest {
 protected:
  void SetUp() override {
    FileViewTest::SetUp();
    ASSERT_TRUE(storage::CreateUser({.Guid = "u", .Username = "u", .IsAdmin = 1, .Status = 1}));
    // Beside /n/7.mkv ("tv7"): titles "tx2" and "tx10", in natural order after it.
    Video("x10", "/n/x10.mkv", 8);
    Video("x2", "/n/x2.mkv", 9);
    folder_ = IdOf(List({}), "n");
  }
  std::string Chosen() {
    model::ItemPlayReq r;
    r.UserGuid = "u";
    r.ItemGuid = folder_;
    auto got = GetPlayInfo(r).ToJson();
    EXPECT_EQ(got["code"], 0) << got.dump();
    return got["data"].value("guid", "");
  }
  void Mark(const std::string& guid, std::int64_t ts, std::int8_t watched) {
    ASSERT_TRUE(storage::CreateItemUserPlay(
        {.ItemGuid = guid, .UserGuid = "u", .Ts = ts, .Watched = watched, .MediaGuid = "m" + guid, .Visible = 1}));
  }
  std::string folder_;
};

TEST_F(PlayFolderViewTest, StartsWithTheFirstVideoByTitleUnlessOneIsInProgress) {
  ASSERT_FALSE(folder_.empty());
  EXPECT_EQ(Chosen(), "v7");
  Mark("v7", 0, 1);
  EXPECT_EQ(Chosen(), "v7") << "a folder starts at its first video whatever is watched";
  Mark("x2", 0, 1);
  Mark("x10", 0, 1);
  EXPECT_EQ(Chosen(), "x10") << "all watched: the last by title";
  // One of the three videos is no longer watched, so the all-watched branch is passed over and the
  // record at 30 decides.
  Exec("UPDATE item_user_play SET ts = 30, watched = 0 WHERE item_guid = 'x2'");
  EXPECT_EQ(Chosen(), "x2");
}

}  // namespace
}  // namespace zelk::handler
