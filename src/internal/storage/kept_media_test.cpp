#include "internal/storage/kept_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/item.h"
#include "internal/storage/item_delete.h"
#include "internal/storage/item_list_reads.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/item_media_list.h"
#include "internal/storage/kit.h"
#include "internal/storage/play_record.h"
#include "internal/storage/stream.h"

namespace zelk::storage {
namespace {

using db::Value;

// Library L with a film, an episode of a season and a plain video (each with
// a video stream, the film with an embedded subtitle still to extract and a
// started play record), whose rows the scan's pairing keeps; beside each a
// title whose row stays.
class KeptMediaTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    AddLibrary("L", "/v");
    Exec("INSERT INTO mediadb_config (item_guid) VALUES ('L')");
    AddUser("u", 1, 1);
    AddItem({.Guid = "film", .Type = itemtype::Movie, .Title = "Harbour", .Path = "/v/Harbour.mkv"}, "L");
    AddItem({.Guid = "other", .Type = itemtype::Movie, .Title = "Other", .Path = "/v/Other.mkv"}, "L");
    AddItem({.Guid = "s1", .Type = itemtype::Season}, "L");
    AddItem({.Guid = "ep1", .Type = itemtype::Episode, .ParentGuid = "s1", .EpisodeNumber = 1, .Path = "/v/s1/e1.mkv"},
            "L");
    AddItem({.Guid = "ep2", .Type = itemtype::Episode, .ParentGuid = "s1", .EpisodeNumber = 2, .Path = "/v/s1/e2.mkv"},
            "L");
    AddItem({.Guid = "clip", .Type = itemtype::Video, .Path = "/v/clips/a.mkv", .Dir = ItemDirOf("/v/clips/a.mkv")},
            "L");
    AddItem({.Guid = "clip2", .Type = itemtype::Video, .Path = "/v/clips/b.mkv", .Dir = ItemDirOf("/v/clips/b.mkv")},
            "L");
    for (const auto& [guid, item, path] : {std::tuple{"mFilm", "film", "/v/Harbour.mkv"},
                                           {"mOther", "other", "/v/Other.mkv"},
                                           {"mEp1", "ep1", "/v/s1/e1.mkv"},
                                           {"mEp2", "ep2", "/v/s1/e2.mkv"},
                                           {"mClip", "clip", "/v/clips/a.mkv"},
                                           {"mClip2", "clip2", "/v/clips/b.mkv"}}) {
      AddMedia(guid, item, path);
      Exec("UPDATE item_media SET file_hash = 'h' || guid, size = 100, dir = ? WHERE guid = ?",
           {Value(DirOfPath(path)), Value(guid)});
      ExecStreams(
          "INSERT INTO media_stream (guid, media_guid, codec_type, codec_name, resolution_type, duration, status) "
          "VALUES ('v' || ?1, ?1, 'video', 'h264', '1080p', 5400, 1)",
          {guid}, {Value(guid)});
    }
    Exec(
        "INSERT INTO media_stream (guid, media_guid, codec_type, codec_name, is_external, ext1, status) "
        "VALUES ('sub', 'mFilm', 'subtitle', 'ass', 0, 0, 1)");
    Exec(
        "INSERT INTO item_user_play (item_guid, user_guid, ts, media_guid, type, visible, watched, update_time) "
        "VALUES ('film', 'u', 600, 'mFilm', 'Movie', 1, 0, 1)");
  }

  void Keep(const std::string& guid) {
    ASSERT_TRUE(kit::LockedTx([&](db::Conn& c) { return KeepOn(c, guid, "L"); }));
  }

  const std::set<std::string> kept_{"mFilm", "mEp1", "mClip"};
  bool AnyKept(const std::vector<std::string>& guids) const {
    return std::ranges::any_of(guids, [&](const std::string& g) { return kept_.contains(g); });
  }
  template <class R>
  bool AnyKeptMedia(const std::vector<R>& rows) const {
    return std::ranges::any_of(rows, [&](const R& r) { return kept_.contains(r.MediaGuid); });
  }
};

// With the rows kept, no reader a client reaches lists, counts or picks
// them, while each did before; their items stay listed (without a file) at
// the paths they had; the judgements of whether an item is left without
// files count them.
TEST_F(KeptMediaTest, AKeptRowIsReadByNoListButCountsForItsItem) {
  // A position at the episode's end is offered only while its file's length is read.
  Exec(
      "INSERT INTO item_user_play (item_guid, user_guid, ts, media_guid, type, visible, watched, update_time) "
      "VALUES ('ep1', 'u', 5400, 'mEp1', 'Episode', 1, 0, 2)");
  struct Reader {
    const char* what;
    std::function<bool()> seesKept;
  };
  const std::vector<Reader> readers = {
      {"first layer (application list)",
       [&] { return AnyKeptMedia(itemDao::GetFirstLayerGuidsByMdbGuid("L", {.Page = 0, .PageSize = 100}).Rows); }},
      {"first layer keys", [&] { return AnyKeptMedia(itemDao::GetFirstLayerKeys("L", {.Page = 0, .PageSize = 100})); }},
      {"typed list",
       [&] { return AnyKeptMedia(itemDao::GetMdbAllIIMByMdbGuidAndType("L", itemtype::Movie, 0, 100).Rows); }},
      {"typed list of several types",
       [&] {
         return AnyKeptMedia(
             itemDao::GetMdbAllIIMByMdbGuidAndTypes("L", {itemtype::Episode, itemtype::Video}, 0, 100).Rows);
       }},
      {"season episodes", [&] { return AnyKeptMedia(itemDao::GetItemItemMediasBySeasonGuid("s1", 0, 0)); }},
      {"item by media (play, download)", [&] { return !itemDao::GetItemItemMediaByMediaGuid("mFilm").Guid.empty(); }},
      {"items by media",
       [&] {
         return AnyKeptMedia(itemDao::GetItemItemMediaByMediaGuids({"mFilm", "mEp1"}));
       }},
      {"items by guid (search, resume, persons)",
       [&] {
         return AnyKeptMedia(itemDao::GetItemItemMediaByItemGuids({"film", "ep1", "clip"}).Rows);
       }},
      {"item summaries",
       [&] {
         return AnyKeptMedia(itemDao::GetItemItemMediaSummariesByItemGuids({"film", "ep1", "clip"}));
       }},
      {"media of an item",
       [&] {
         std::vector<std::string> guids;
         for (const auto& item : {"film", "ep1", "clip"}) {
           for (const auto& m : GetMediaListByItem(item)) guids.push_back(m.Guid);
           for (const auto& m : GetItemMediasByItemGuid(item)) guids.push_back(m.Guid);
         }
         for (const auto& m : GetItemMediasByItemGuids({"film", "ep1", "clip"})) guids.push_back(m.Guid);
         return AnyKept(guids);
       }},
      {"media by guid and path",
       [&] {
         return GetItemMediaByGuid("mFilm").has_value() || GetItemMediaByPath("/v/Harbour.mkv", "L").has_value();
       }},
      {"stream and download picks",
       [&] {
         return !GetMediaStreamByItemGuidAndType("film", {"video", "subtitle"}).empty();
       }},
      {"newest video duration", [&] { return GetNewestVideoDurationOfItems({"film"}).contains("film"); }},
      {"list page duration and resolution",
       [&] {
         const auto rows = GetListPageRows({"film"}, {});
         return rows.size() == 1 && (rows[0].NewestVideoDuration != 0 || !rows[0].Tags.empty());
       }},
      {"resolutions",
       [&] {
         return !GetDistinctResolutionByItemGuid({"film", "ep1"}).empty();
       }},
      {"subtitle extraction", [&] { return AnyKept(GetInnerSubtitleNotExtraV2(1 << 30)); }},
      {"plain-video grouping",
       [&] {
         const auto siblings = GetItemListByDirAndType(ItemDirOf("/v/clips/b.mkv"), itemtype::Video, "L", "clip2");
         return std::ranges::any_of(siblings, [](const Item& i) { return i.Guid == "clip"; });
       }},
      {"counts shown to the user", [&] { return CountByItemGuid("film").value_or(0) > 0; }},
      {"continue-watching position",
       [&] {
         const auto records = GetUserWatchRecordList("u", {"ep1"});
         return records.size() == 1 && records[0].Ts == 0;
       }},
  };
  for (const auto& r : readers) EXPECT_TRUE(r.seesKept()) << r.what << " reads the rows before they are kept";
  for (const auto& guid : kept_) Keep(guid);
  for (const auto& r : readers) EXPECT_FALSE(r.seesKept()) << r.what;

  // The items stand as they did, listed without a file, their marks offered.
  EXPECT_EQ(GetItem("film")->Path, "/v/Harbour.mkv");
  const auto page = itemDao::GetFirstLayerGuidsByMdbGuid("L", {.Page = 0, .PageSize = 100});
  EXPECT_EQ(std::ranges::count_if(page.Rows, [](const auto& r) { return r.Guid == "film"; }), 1);
  EXPECT_EQ(page.Total, static_cast<std::int64_t>(page.Rows.size()));
  EXPECT_EQ(itemDao::GetItemItemMediasBySeasonGuid("s1", 0, 0).size(), 2u);
  const auto playing = GetVisibleUserPlaylist("u", {"L"}, 10);
  EXPECT_TRUE(std::ranges::any_of(playing, [](const PlayItem& p) { return p.ItemGuid == "film"; }));

  // Whether an item is left without files counts them; so do the pairing
  // and the merge by file hash, which find them at no path.
  EXPECT_EQ(CountWithKeptByItemGuid("film").value_or(-1), 1);
  const auto held = DeleteItemRowsWithoutMedia("film");
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->has_value()) << "an item whose row is kept is not removed";
  for (const bool plain : {true, false}) {
    const auto byHash = ListMediaByFileHash("hmFilm", "L", "", plain);
    ASSERT_EQ(byHash.size(), 1u);
    EXPECT_EQ(byHash[0].Guid, "mFilm");
    EXPECT_EQ(byHash[0].Path, "") << "a kept row stands on no disk";
  }
  EXPECT_EQ(ListMediaByFileHash("hmClip", "L", "", false).size(), 0u) << "never a plain video's for a merge";
  EXPECT_EQ(ListKeptMedia("L").size(), 3u);
  EXPECT_EQ(ListKeptMedia("L").front().Path, "/v/Harbour.mkv") << "the path it left";

  // Deleting the item deletes its kept row with its streams.
  ASSERT_TRUE(DeleteItemRows("film").has_value());
  EXPECT_TRUE(ListKeptMediaOfItem("film").empty());
  EXPECT_EQ(Scalar("SELECT count(*) FROM media_stream WHERE media_guid = 'mFilm'"), 0);
}

// A row an earlier build parked under "//displaced/<guid><path>", with its
// item's path naming that place, is a kept row of its library once the
// database is opened again, its item at the path it had.
TEST_F(KeptMediaTest, AParkedRowOfAnEarlierBuildOpensAsAKeptRow) {
  const std::string parked = "//displaced/mFilm/v/Harbour.mkv";
  Exec("UPDATE item_media SET path = ?, dir = '//displaced' WHERE guid = 'mFilm'", {Value(parked)});
  Exec("UPDATE item SET path = ? WHERE guid = 'film'", {Value(parked)});
  const auto dir = root_;
  CloseCatalogue();
  OpenCatalogue(dir);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_media WHERE guid = 'mFilm'"), 0);
  const auto kept = ListKeptMedia("L");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Guid, "mFilm");
  EXPECT_EQ(kept[0].Path, "/v/Harbour.mkv");
  EXPECT_EQ(kept[0].Dir, "/v");
  EXPECT_EQ(kept[0].FileHash, "hmFilm");
  EXPECT_EQ(GetItem("film")->Path, "/v/Harbour.mkv");
}

}  // namespace
}  // namespace zelk::storage
