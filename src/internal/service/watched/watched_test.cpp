/*
 * Checks, against a fresh library database per test, how a user's play record of an item is made
 * and how its watched mark is changed. Starting rows are seeded with raw SQL or by the function
 * under test, then read back through storage::GetStoredUserPlay, so the stored row is judged and
 * not only the returned value. The second test ends by dropping the play table, so a check that
 * needs stored records has to stand before that step.
 */
#include "internal/service/watched/watched.h"

#include <gtest/gtest.h>

#include "internal/model/itemtype/itemtype.h"
#include "internal/storage/catalogue_fixture.h"

namespace zelk::watched {
namespace {

class WatchedTest : public storage::testing::CatalogueTest {
 protected:
  // The base SetUp has to run first: it opens the library database that AddItem inserts into.
  void SetUp() override {
    CatalogueTest::SetUp();
    AddItem({.Guid = "v", .Type = itemtype::Video, .Title = "v", .Path = "/o/v.mkv"});
  }
  // Writes the row directly, so a starting state does not depend on the functions being tested.
  void Record(const std::string& guid, int watched, int ts) {
    Exec("INSERT INTO item_user_play (item_guid, user_guid, watched, ts) VALUES (?, 'u', ?, ?)",
         {db::Value(guid), db::Value(std::int64_t{watched}), db::Value(std::int64_t{ts})});
  }
};

TEST_F(WatchedTest, SetItemRecordWatchStatus) {
  struct Case {
    const char* what;
    std::optional<std::pair<int, int>> before;  // (watched, ts)
    std::int8_t set;
    bool changed;
    std::optional<std::pair<int, int>> after;
  };
  // A change to watched puts ts back to 0, so (0, 50) becomes (1, 0), while clearing keeps it, so
  // (1, 30) becomes (0, 30). Setting the value already stored reports no change and leaves ts
  // alone.
  const std::vector<Case> cases = {
      {"no record, marked watched: made", std::nullopt, 1, true, std::pair{1, 0}},
      {"no record, cleared: none made", std::nullopt, 0, false, std::nullopt},
      {"already watched", std::pair{1, 30}, 1, false, std::pair{1, 30}},
      {"already not watched", std::pair{0, 30}, 0, false, std::pair{0, 30}},
      {"watched: the position starts over", std::pair{0, 50}, 1, true, std::pair{1, 0}},
      {"cleared: the position stays", std::pair{1, 30}, 0, true, std::pair{0, 30}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A guid of its own, g0 to g5, keeps the cases from seeing one another's records. None of
    // these guids has an item row, so marking must work without one.
    const std::string guid = "g" + std::to_string(n++);
    if (c.before) Record(guid, c.before->first, c.before->second);
    EXPECT_EQ(SetItemRecordWatchStatus("u", guid, c.set), c.changed) << c.what;
    auto got = storage::GetStoredUserPlay("u", guid);
    // Stops the test on a mismatch, because the comparison below dereferences c.after whenever a
    // record was found.
    ASSERT_EQ(got.has_value(), c.after.has_value()) << c.what;
    if (got) {
      EXPECT_EQ((std::pair<int, int>{got->Watched, static_cast<int>(got->Ts)}), *c.after) << c.what;
    }
  }
}

TEST_F(WatchedTest, CreateWatchItemCopiesTheRequest) {
  const storage::ItemUserPlay made = CreateWatchItem(0, {.UserGuid = "u",
                                                         .ItemGuid = "v",
                                                         .Ts = 12,
                                                         .MediaGuid = "m",
                                                         .VideoGuid = "sv",
                                                         .AudioGuid = "sa",
                                                         .SubtitleGuid = "ss",
                                                         .Resolution = "1080p",
                                                         .Bitrate = 800,
                                                         .DirectLinkAudioIndex = 0});
  auto stored = storage::GetStoredUserPlay("u", "v");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Ts, 12);
  EXPECT_EQ(stored->Watched, 0);
  EXPECT_EQ(stored->MediaGuid, "m");
  EXPECT_EQ(stored->SubtitleGuid, "ss");
  EXPECT_EQ(stored->Bitrate, 800);
  EXPECT_EQ(stored->Type, "Video");
  EXPECT_EQ(stored->Visible, 1);
  EXPECT_GT(stored->CreateTime, 0);
  EXPECT_EQ(made.Type, "Video");

  // The first argument becomes Watched, here 1. The item is unknown on purpose: the record is
  // still stored, with an empty type.
  const storage::ItemUserPlay bare = CreateWatchItem(1, {.UserGuid = "u", .ItemGuid = "fv_x"});
  EXPECT_EQ(bare.DirectLinkAudioIndex, -1) << "no audio index asked";
  EXPECT_EQ(bare.Type, "") << "no such item";
  EXPECT_EQ(storage::GetStoredUserPlay("u", "fv_x")->Watched, 1);

  // Makes later statements on the table fail, to show how the two functions report that: one still
  // returns the built record, the other returns false.
  Exec("DROP TABLE item_user_play");
  EXPECT_EQ(CreateWatchItem(1, {.UserGuid = "u", .ItemGuid = "v"}).ItemGuid, "v") << "answered despite the failure";
  EXPECT_FALSE(SetItemRecordWatchStatus("u", "v", 1)) << "nothing stored, nothing changed";
}

}  // namespace
}  // namespace zelk::watched
