/*
 * Tests the play record and skip settings functions against a library database by writing rows,
 * calling the functions and reading back both their results and the table contents. Most records
 * go in through the fixture's helper with small hand-picked update times, so "newest" is decided
 * by the test and not by the clock. Items, media files and library categories have to be added
 * first where a read depends on parents, folders or file lengths. Bulk rows take a direct
 * multi-row insert, which leaves the statement counter usable for checking how updates are
 * batched.
 */
#include "internal/storage/play_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

#include "infra/clock/clock.h"
#include "internal/storage/catalogue_fixture.h"

namespace zelk::storage {
namespace {

// Play stores one record through CreateItemUserPlay, BatchCreateRows bypasses that function for
// bulk data, and StatementsRun reads a counter whose differences tell how many statements a call
// ran.
class PlayRecordTest : public testing::CatalogueTest {
 protected:
  // Visible is left at 0, which the insert turns into 1, so records made here start out visible.
  // The default position of 10 with watched 0 makes them candidates for continue watching. One
  // time serves as both creation and update time.
  void Play(const std::string& item, const std::string& user, std::int64_t updated, std::int64_t ts = 10,
            std::int8_t watched = 0, const std::string& type = "Episode", const std::string& media = "") {
    auto r = CreateItemUserPlay(ItemUserPlay{.ItemGuid = item,
                                             .UserGuid = user,
                                             .Ts = ts,
                                             .Watched = watched,
                                             .MediaGuid = media,
                                             .Type = type,
                                             .CreateTime = updated,
                                             .UpdateTime = updated});
    // A fatal assertion in a helper returns from the helper only; the calling test is marked
    // failed but runs on.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // One multi-row insert of a record per item for user "u".
  ::testing::AssertionResult BatchCreateRows(const std::vector<std::string>& items) {
    // Only the guids and a position are set, so the update times stay 0 and these rows suit tests
    // that don't depend on which record is newer.
    std::vector<ItemUserPlay> rows;
    for (const auto& i : items) rows.push_back(ItemUserPlay{.ItemGuid = i, .UserGuid = "u", .Ts = 1});
    auto lease = LibraryDB().Acquire();
    if (!lease) return ::testing::AssertionFailure() << lease.error().Text();
    auto r = db::InsertMany(**lease, ItemUserPlayMapping(), std::move(rows));
    if (!r) return ::testing::AssertionFailure() << r.error().Text();
    return ::testing::AssertionSuccess();
  }
  // The count belongs to the connection that was leased, so a difference between two calls means
  // something only if both get the same connection.
  std::int64_t StatementsRun() {
    auto lease = LibraryDB().Acquire();
    return (*lease)->StatementCount();
  }
};

// Keeps the order of the rows, so a comparison with a literal list also checks sorting.
std::vector<std::string> ItemsOf(const auto& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ItemGuid);
  return out;
}

TEST_F(PlayRecordTest, InsertTakesDefaultsForZerosAndProgressUpdateWritesZerosButNeverType) {
  ASSERT_TRUE(CreateItemUserPlay(
      ItemUserPlay{.ItemGuid = "i", .UserGuid = "u", .Ts = 30, .Type = "Movie", .CreateTime = 5, .UpdateTime = 5}));
  // Visible and DirectLinkAudioIndex were left out of the insert above, so they were 0 and must
  // come back as the column defaults.
  auto rec = GetStoredUserPlay("u", "i");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->DirectLinkAudioIndex, -1);
  EXPECT_EQ(rec->Visible, 1);
  EXPECT_EQ(rec->CreateTime, 5);

  // Ts, DirectLinkAudioIndex and Visible are 0 here to show that an update stores zeros as they
  // are, unlike an insert. Type and CreateTime differ from the stored row on purpose: the checks
  // below expect the old "Movie" and 5.
  ItemUserPlay progress{.ItemGuid = "i",
                        .UserGuid = "u",
                        .Ts = 0,
                        .Watched = 1,
                        .VideoGuid = "v",
                        .DirectLinkAudioIndex = 0,
                        .Type = "Episode",
                        .Visible = 0,
                        .CreateTime = 99};
  // Taken before the call, so the time the update puts into the record can't be smaller.
  const std::int64_t before = clock::NowMillis();
  ASSERT_TRUE(UpdateItemUserPlay(progress));
  EXPECT_GE(progress.UpdateTime, before);
  rec = GetStoredUserPlay("u", "i");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Ts, 0);
  EXPECT_EQ(rec->Watched, 1);
  EXPECT_EQ(rec->VideoGuid, "v");
  EXPECT_EQ(rec->DirectLinkAudioIndex, 0);
  EXPECT_EQ(rec->Visible, 0);
  EXPECT_EQ(rec->Type, "Movie");
  EXPECT_EQ(rec->CreateTime, 5);
  EXPECT_EQ(rec->UpdateTime, progress.UpdateTime);

  // The user already has a record of this item, and a second insert for the same pair must fail
  // instead of adding a row or replacing the first.
  EXPECT_FALSE(CreateItemUserPlay(ItemUserPlay{.ItemGuid = "i", .UserGuid = "u"}));
  EXPECT_FALSE(UpdateUserPlayProps("u", "i", {{"no_such_column", db::Value(std::int64_t{1})}}));
}

TEST_F(PlayRecordTest, ReadsPickTheNewestMatchingRecord) {
  AddItem(Item{.Guid = "e1", .Type = itemtype::Episode, .ParentGuid = "s1"});
  AddItem(Item{.Guid = "e2", .Type = itemtype::Episode, .ParentGuid = "s1"});
  AddItem(Item{.Guid = "e3", .Type = itemtype::Episode, .ParentGuid = "s2"});
  Play("e1", "u", 100, 10);
  Play("e2", "u", 200, 0, 1);
  Play("e3", "u", 300, 50);
  Play("e1", "other", 900, 70);

  // The newest record of user "u" is e3 at 300 and that of "other" is 900; neither may win,
  // because the search is bound to the given items and user. Between e1 at 100 and e2 at 200, e2
  // remains.
  EXPECT_EQ(GetUserLastPlay("u", {"e1", "e2"})->ItemGuid, "e2");
  EXPECT_FALSE(GetUserLastPlay("u", {}));
  EXPECT_EQ(GetLastPlayRecordByParent("u", "s1")->ItemGuid, "e2");
  EXPECT_FALSE(GetLastPlayRecordByParent("u", "s9"));
  // e2 is newer but has position 0, so the search must pass over it and settle on e1 with position
  // 10.
  auto valid = GetUserPlayRecordValidTimestamp("u", {"e1", "e2"});
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->ItemGuid, "e1");
  EXPECT_EQ(valid->Ts, 10);
  EXPECT_EQ(valid->UpdateTime, 100);
  EXPECT_EQ(valid->UserGuid, "");  // not read

  // e9 has no record and simply yields no row, so three guids give two results.
  auto list = GetUserWatchRecordList("u", {"e1", "e3", "e9"});
  EXPECT_EQ(ItemsOf(list).size(), 2u);
  EXPECT_TRUE(GetUserWatchRecordList("u", {}).empty());
}

TEST_F(PlayRecordTest, WatchedMeansNoPositionAndMarked) {
  Play("a", "u", 1, 0, 1);   // watched
  Play("b", "u", 2, 40, 1);  // marked but with a position
  Play("c", "u", 3, 0, 0);   // no position, not marked
  Play("d", "v", 4, 0, 1);   // another user
  // Includes "d", whose record belongs to user "v", so the user filter is tested and not just the
  // item list.
  const std::vector<std::string> all = {"a", "b", "c", "d"};
  EXPECT_EQ(ItemsOf(GetUserWatchedRecord("u", all)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(CountWatchedRecord("u", all), 1);
  EXPECT_EQ(CountWatchedRecord("u", {}), 0);
}

TEST_F(PlayRecordTest, ContinueWatchingKeepsTheNewestPerLibraryAndTitle) {
  Exec("INSERT INTO mediadb_config (item_guid, category) VALUES ('L1','Movie'), ('LO','Others')");
  AddItem(Item{.Guid = "e1", .Type = itemtype::Episode, .ParentGuid = "s1"}, "L1");
  AddItem(Item{.Guid = "e2", .Type = itemtype::Episode, .ParentGuid = "s1"}, "L1");
  AddItem(Item{.Guid = "mv", .Type = itemtype::Movie}, "L1");
  AddItem(Item{.Guid = "zero", .Type = itemtype::Movie}, "L1");
  AddItem(Item{.Guid = "seen", .Type = itemtype::Movie}, "L1");
  AddItem(Item{.Guid = "hidden", .Type = itemtype::Movie}, "L1");
  AddItem(Item{.Guid = "elsewhere", .Type = itemtype::Movie}, "L2");
  // o1 and o3 share parent f1 but lie in different folders, while o1 and o2 have different parents
  // and one folder. Grouping by parent would therefore give a different list from grouping by
  // folder.
  for (const auto& [guid, parent] : {std::pair{"o1", "f1"}, {"o2", "f2"}, {"o3", "f1"}}) {
    AddItem(Item{.Guid = guid, .Type = itemtype::Video, .ParentGuid = parent}, "LO");
  }
  Exec(
      "INSERT INTO item_media (guid, item_guid, path, dir, type) VALUES ('mo1','o1','/o/A/1.mkv','/o/A',0), "
      "('mo2','o2','/o/A/2.mkv','/o/A',0), ('mo3','o3','/o/B/3.mkv','/o/B',0)");
  // In an "Others" library the folder groups, not the parent.
  Play("e1", "u", 100);
  Play("e2", "u", 200);
  Play("mv", "u", 150, 5, 0, "Movie");
  // This and the next records carry the highest update times, so if a filter let one through it
  // would show up at the head of the list.
  Play("zero", "u", 900, 0, 0, "Movie");
  Play("seen", "u", 901, 0, 1, "Movie");
  Play("hidden", "u", 902, 5, 0, "Movie");
  // Hiding takes a separate update, since an insert with visible 0 would store 1.
  ASSERT_TRUE(UpdateUserPlayProps("u", "hidden", {{"visible", db::Value(std::int64_t{0})}}));
  Play("elsewhere", "u", 903, 5, 0, "Movie");
  Play("o1", "u", 50, 5, 0, "Video", "mo1");
  Play("o2", "u", 60, 5, 0, "Video", "mo2");
  Play("o3", "u", 40, 5, 0, "Video", "mo3");
  Play("mv", "other", 999, 5, 0, "Movie");

  // Season s1 keeps e2 (200) over e1 (100), and folder /o/A keeps o2 (60) over o1 (50). With mv
  // (150) and o3 (40) alone in their groups, newest first gives e2, mv, o2, o3.
  auto list = GetVisibleUserPlaylist("u", {"L1", "LO"}, 10);
  EXPECT_EQ(ItemsOf(list), (std::vector<std::string>{"e2", "mv", "o2", "o3"}));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].ParentGuid, "s1");
  EXPECT_EQ(list[0].AncestorGuid, "L1");
  EXPECT_EQ(list[0].Type, "Episode");
  EXPECT_EQ(ItemsOf(GetVisibleUserPlaylist("u", {"L1", "LO"}, 2)), (std::vector<std::string>{"e2", "mv"}));
  EXPECT_TRUE(GetVisibleUserPlaylist("u", {}, 10).empty());
}

// A position at or past the end of the file its record names (of the item's
// one file when it names none) is not offered by the reads that offer
// positions; the stored value stays, and a longer file offers it again.
TEST_F(PlayRecordTest, APositionPastTheEndOfItsFileIsNotOffered) {
  Exec("INSERT INTO mediadb_config (item_guid, category) VALUES ('L', 'Movie')");
  struct Case {
    const char* item;
    std::vector<std::pair<const char*, std::int64_t>> files;  // media guid, video length (0: not probed)
    const char* named;                                        // the file the record names
    std::int64_t ts;
    bool offered;
  };
  // The end itself is already too far: 19 of 20 is offered, 20 of 20 is not. With no file named, a
  // single file's length decides, but two files leave it open and the position is offered. A named
  // file decides alone, whatever the length of the other one. In "file-gone" the named file has no
  // row, so no length is known.
  const Case cases[] = {
      {"before-end", {{"m1", 20}}, "m1", 19, true},
      {"at-end", {{"m2", 20}}, "m2", 20, false},
      {"past-end", {{"m3", 2}}, "m3", 15, false},
      {"not-probed", {{"m4", 0}}, "m4", 15, true},
      {"one-file-unnamed", {{"m5", 10}}, "", 15, false},
      {"two-files-unnamed", {{"m6", 10}, {"m7", 30}}, "", 15, true},
      {"names-the-longer", {{"m8", 30}, {"m9", 5}}, "m8", 15, true},
      {"names-the-shorter", {{"m10", 30}, {"m11", 5}}, "m11", 15, false},
      {"file-gone", {}, "m12", 15, true},
  };
  std::vector<std::string> items, offered;
  std::int64_t updated = 0;
  for (const auto& c : cases) {
    AddItem(Item{.Guid = c.item, .Type = itemtype::Movie}, "L");
    for (const auto& [media, length] : c.files) {
      AddMedia(media, c.item, std::string("/lib/") + media + ".mkv");
      // A length of 0 adds no stream row at all, which is how a file that has not been probed is
      // set up.
      if (length > 0)
        Exec("INSERT INTO media_stream (guid, media_guid, codec_type, duration) VALUES (?, ?, 'video', ?)",
             {db::Value(std::string("v-") + media), db::Value(std::string(media)), db::Value(length)});
    }
    Play(c.item, "u", ++updated, c.ts, 0, "Movie", c.named);
    items.push_back(c.item);
    if (c.offered) offered.push_back(c.item);
  }
  // Keyed by item because the reads promise no order; comparing maps also reveals missing or
  // surplus records.
  const auto offeredTs = [&](const auto& records) {
    std::map<std::string, std::int64_t> out;
    for (const auto& r : records) out[r.ItemGuid] = r.Ts;
    return out;
  };
  std::map<std::string, std::int64_t> want;
  // The reads that offer positions keep the record and turn its position into 0, whereas the list
  // leaves the record out, hence the separate `offered` list.
  for (const auto& c : cases) want[c.item] = c.offered ? c.ts : 0;
  auto listed = ItemsOf(GetVisibleUserPlaylist("u", {"L"}, 100));
  // The list comes newest first, but only its membership matters here, so both sides are sorted
  // before they are compared.
  std::ranges::sort(listed);
  std::ranges::sort(offered);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // Shows that the 0 comes from the read alone: the stored position is unchanged even where it
    // is not offered.
    EXPECT_EQ(GetStoredUserPlay("u", c.item)->Ts, c.ts) << "as stored";
    EXPECT_EQ(GetOfferedUserPlay("u", c.item)->Ts, want[c.item]);
    const auto valid = GetUserPlayRecordValidTimestamp("u", {c.item});
    EXPECT_EQ(valid.has_value(), c.offered);
  }
  EXPECT_EQ(offeredTs(GetOfferedUserPlays("u", items)), want);
  EXPECT_EQ(offeredTs(GetUserWatchRecordList("u", items)), want);
  EXPECT_EQ(listed, offered);

  // A longer file copied over the short one: its length is probed anew.
  Exec("UPDATE media_stream SET duration = 16 WHERE media_guid = 'm3'");
  // The stored 15 now lies before the new end at 16, so it is offered again without any write to
  // the play record.
  EXPECT_EQ(GetOfferedUserPlay("u", "past-end")->Ts, 15);
  const auto relisted = ItemsOf(GetVisibleUserPlaylist("u", {"L"}, 100));
  EXPECT_NE(std::ranges::find(relisted, "past-end"), relisted.end());
}

TEST_F(PlayRecordTest, BatchUpdateRunsOneStatementPerHundredItems) {
  std::vector<std::string> items;
  for (int i = 0; i < 250; ++i) items.push_back("i" + std::to_string(i));
  ASSERT_TRUE(BatchCreateRows(items));
  ASSERT_EQ(LibraryDB().OpenCount(), 1);  // one connection, so its counter sees every statement

  const PlayChangeSet hide = {{"visible", db::Value(std::int64_t{0})}};
  std::int64_t before = StatementsRun();
  // An empty item list must succeed without running a single statement.
  ASSERT_TRUE(UpdateUserPlayPropsByItemGuids("u", {}, hide));
  EXPECT_EQ(StatementsRun() - before, 0);
  before = StatementsRun();
  ASSERT_TRUE(UpdateUserPlayPropsByItemGuids("u", items, hide));
  // 250 items make batches of 100, 100 and 50, hence three statements.
  EXPECT_EQ(StatementsRun() - before, 3);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_play WHERE visible = 0"), 250);
}

TEST_F(PlayRecordTest, FailingBatchKeepsEarlierBatchesAndStopsThere) {
  std::vector<std::string> items;
  for (int i = 0; i < 250; ++i) items.push_back("i" + std::to_string(i));
  ASSERT_TRUE(BatchCreateRows(items));
  Exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON item_user_play WHEN OLD.item_guid = 'i150' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // i150 falls in the second batch, i100 to i199. ABORT undoes what that statement had changed,
  // i100 to i149 included, and the third batch is not tried, so only the first 100 rows end up
  // hidden.
  EXPECT_FALSE(UpdateUserPlayPropsByItemGuids("u", items, {{"visible", db::Value(std::int64_t{0})}}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_play WHERE visible = 0"), 100);
}

TEST_F(PlayRecordTest, MovingRecordsMergesKeepingEachUsersNewest) {
  // a: only on the old item; b: both, old newer; c: both, new newer; d: only
  // on the new item; e: both, same time.
  Exec(
      "INSERT INTO item_user_play (item_guid, user_guid, ts, update_time) VALUES "
      "('old','a',1,10), ('old','b',2,50), ('new','b',3,40), ('old','c',4,10), ('new','c',5,60), "
      "('new','d',6,10), ('old','e',7,30), ('new','e',8,30), ('other','a',9,1)");
  ASSERT_TRUE(UpdateUserPlayItemGuid("old", "new"));
  struct Case {
    std::string user;
    std::int64_t ts;
  };
  // The position tells which record survived: b keeps 2 because the old item's record is newer (50
  // against 40), c keeps 5 (60 against 10), and e keeps 8, the new item's, on the tie at 30. a is
  // moved and d stays as it was.
  for (const auto& c : {Case{"a", 1}, Case{"b", 2}, Case{"c", 5}, Case{"d", 6}, Case{"e", 8}}) {
    auto rec = GetStoredUserPlay(c.user, "new");
    ASSERT_TRUE(rec) << c.user;
    EXPECT_EQ(rec->Ts, c.ts) << c.user;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_play WHERE item_guid = 'old'"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_play WHERE item_guid = 'new'"), 5);
  EXPECT_TRUE(GetStoredUserPlay("a", "other"));
  // Moving an item onto itself must leave the records alone; a merge that deleted the old item's
  // rows afterwards would lose all five.
  ASSERT_TRUE(UpdateUserPlayItemGuid("new", "new"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_play WHERE item_guid = 'new'"), 5);

  ASSERT_TRUE(DelUserPlayRecordByItemGuid("new"));
  // The one row left is user a's record of "other", which neither the move nor the deletion may
  // touch.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_play"), 1);
}

TEST_F(PlayRecordTest, PlaySettingsAreKeyedByItemThenUserAndRefuseUnstorableValues) {
  ASSERT_TRUE(playConfig::CreateItemPlayConfig(
      ItemPlayConfig{.ItemGuid = "i", .UserGuid = "u", .SkipOpening = 90, .SkipEnding = 30}));
  auto got = playConfig::GetItemPlayConfig("i", "u");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SkipOpening, 90u);
  EXPECT_EQ(got->SkipEnding, 30u);
  // Both guids are plain strings, so the compiler can't catch swapped arguments; the item comes
  // first here, while the play record reads take the user first.
  EXPECT_FALSE(playConfig::GetItemPlayConfig("u", "i"));

  ASSERT_TRUE(playConfig::UpdateItemPlayConfig("i", "u", {{"skip_ending", db::Value(std::int64_t{0})}}));
  // A 0 is written as given, and the column not named in the set keeps its 90.
  EXPECT_EQ(playConfig::GetItemPlayConfig("i", "u")->SkipEnding, 0u);
  EXPECT_EQ(playConfig::GetItemPlayConfig("i", "u")->SkipOpening, 90u);
  // Never inserts.
  ASSERT_TRUE(playConfig::UpdateItemPlayConfig("j", "u", {{"skip_ending", db::Value(std::int64_t{5})}}));
  // The update above matched no row, which counts as success, and it must not have created one.
  EXPECT_FALSE(playConfig::GetItemPlayConfig("j", "u"));

  // One above the largest signed value, 9223372036854775808. The cast comes before the addition
  // because adding 1 to the signed maximum would overflow.
  constexpr std::uint64_t tooBig = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  EXPECT_FALSE(
      playConfig::CreateItemPlayConfig(ItemPlayConfig{.ItemGuid = "k", .UserGuid = "u", .SkipEnding = tooBig}));
  EXPECT_FALSE(playConfig::GetItemPlayConfig("k", "u"));
  EXPECT_FALSE(playConfig::UpdateItemPlayConfig("i", "u", {{"skip_opening", db::Value(std::int64_t{-1})}}));
  // The refused update must leave the earlier value in place.
  EXPECT_EQ(playConfig::GetItemPlayConfig("i", "u")->SkipOpening, 90u);
}

}  // namespace
}  // namespace zelk::storage
