#include "internal/storage/path_move.h"

#include <gtest/gtest.h>

#include <tuple>

#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/deleted_path.h"

namespace zelk::storage {
namespace {

// Library "lib" on /v; folder /v/Old holds a film, an episode in a sub-folder
// with its external subtitle, a removed sub-folder, a removed file and a
// download. /v/Older and /v/old (other names sharing the prefix or differing
// in case) hold the same kinds of rows, which must stay.
class PathMoveTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    AddItem(Item{.Guid = "lib", .Type = itemtype::MediaDB, .Path = "/v/Old"});
    for (const std::string folder : {"/v/Old", "/v/Older", "/v/old"}) {
      const std::string k = folder.substr(3);
      AddItem(Item{.Guid = "film" + k, .Type = itemtype::Movie, .Path = folder + "/film.mkv", .Filename = "film.mkv"},
              "lib");
      AddItem(Item{.Guid = "ep" + k, .Type = itemtype::Episode, .Path = folder + "/S1/e1.mkv", .Filename = "e1.mkv"},
              "lib");
      AddItem(Item{.Guid = "dir" + k, .Type = itemtype::Directory, .Title = "S1", .Path = folder + "/S1"}, "lib");
      Exec("INSERT INTO item_media (guid, item_guid, path, dir, type) VALUES (?, ?, ?, ?, 1), (?, ?, ?, ?, 1)",
           {db::Value("mf" + k), db::Value("film" + k), db::Value(folder + "/film.mkv"), db::Value(folder),
            db::Value("me" + k), db::Value("ep" + k), db::Value(folder + "/S1/e1.mkv"), db::Value(folder + "/S1")});
      Exec(
          "INSERT INTO media_stream (guid, media_guid, codec_type, is_external, filepath) VALUES (?, ?, 'subtitle', "
          "1, ?)",
          {db::Value("sub" + k), db::Value("me" + k), db::Value(folder + "/S1/e1.en.srt")});
      ASSERT_TRUE(CreateFolderDelete("lib", folder + "/Gone"));
      ASSERT_TRUE(CreateMediaDelete("lib", folder + "/S1/e2.mkv"));
      Exec(
          "INSERT INTO download_task (guid, media_guid, user_guid, resolution, media_file, output_file) "
          "VALUES (?, ?, 'u', '720p', ?, ?)",
          {db::Value("dl" + k), db::Value("me" + k), db::Value(folder + "/S1/e1.mkv"),
           db::Value(folder + "/S1/e1.720p.mp4")});
    }
  }

  // Every stored path of the rows keyed `k`, in one line per column.
  std::vector<std::string> StoredPaths(const std::string& k) {
    const db::Args film{db::Value("film" + k)}, ep{db::Value("ep" + k)}, dir{db::Value("dir" + k)};
    const db::Args mf{db::Value("mf" + k)}, me{db::Value("me" + k)}, dl{db::Value("dl" + k)};
    return {
        Text("SELECT path || ' ' || dir || ' ' || filename FROM item WHERE guid = ?", film),
        Text("SELECT path || ' ' || dir || ' ' || filename FROM item WHERE guid = ?", ep),
        Text("SELECT path || ' ' || dir || ' ' || title FROM item WHERE guid = ?", dir),
        Text("SELECT path || ' ' || dir FROM item_media WHERE guid = ?", mf),
        Text("SELECT path || ' ' || dir FROM item_media WHERE guid = ?", me),
        Text("SELECT filepath FROM media_stream WHERE guid = ?", {db::Value("sub" + k)}),
        Text("SELECT media_file || ' ' || output_file FROM download_task WHERE guid = ?", dl),
    };
  }
  static std::vector<std::string> Expected(const std::string& f) {
    return {
        f + "/film.mkv " + f + " film.mkv",
        f + "/S1/e1.mkv " + f + "/S1 e1.mkv",
        f + "/S1 " + f + " S1",
        f + "/film.mkv " + f,
        f + "/S1/e1.mkv " + f + "/S1",
        f + "/S1/e1.en.srt",
        f + "/S1/e1.mkv " + f + "/S1/e1.720p.mp4",
    };
  }
  std::vector<std::string> Removed() {
    std::vector<std::string> out;
    for (const auto& r : ListAllDeleteByMdbGuid("lib")) out.push_back(r.MediaPath + " " + r.Dir);
    return testing::Sorted(out);
  }
};

TEST_F(PathMoveTest, AFolderMoveTakesEveryStoredPathBelowItAlong) {
  auto moved = MoveStoredPaths("/v/Old", "/v/New", true);
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();

  EXPECT_EQ(StoredPaths("Old"), Expected("/v/New"));
  EXPECT_EQ(StoredPaths("Older"), Expected("/v/Older"));
  EXPECT_EQ(StoredPaths("old"), Expected("/v/old"));
  // A library's own folder list is the user's setting, never a moved path.
  EXPECT_EQ(Text("SELECT path FROM item WHERE guid = 'lib'"), "/v/Old");
  EXPECT_EQ(Removed(),
            testing::Sorted({"/v/New/Gone /v/New", "/v/New/S1/e2.mkv /v/New/S1", "/v/Older/Gone /v/Older",
                             "/v/Older/S1/e2.mkv /v/Older/S1", "/v/old/Gone /v/old", "/v/old/S1/e2.mkv /v/old/S1"}));
  // A removed folder that moved stays removed at its new place.
  EXPECT_TRUE(FindRemovedAtOrAbove("lib", "/v/New/Gone/deep/x.mkv"));

  std::vector<std::string> media;
  for (const auto& m : moved->Media) media.push_back(m.Guid + " " + m.ItemGuid + " " + m.OldPath + " " + m.NewPath);
  EXPECT_EQ(testing::Sorted(media), testing::Sorted({"mfOld filmOld /v/Old/film.mkv /v/New/film.mkv",
                                                     "meOld epOld /v/Old/S1/e1.mkv /v/New/S1/e1.mkv"}));
  EXPECT_EQ(testing::Sorted(moved->ItemGuids), testing::Sorted({"filmOld", "epOld", "dirOld"}));
}

TEST_F(PathMoveTest, AFileMoveTakesOnlyItsOwnRowsAndItsNewName) {
  ASSERT_TRUE(MoveStoredPaths("/v/Old/S1/e1.mkv", "/v/Old/S1/Episode 1.mkv", false));
  auto want = Expected("/v/Old");
  want[1] = "/v/Old/S1/Episode 1.mkv /v/Old/S1 Episode 1.mkv";
  want[4] = "/v/Old/S1/Episode 1.mkv /v/Old/S1";
  want[6] = "/v/Old/S1/Episode 1.mkv /v/Old/S1/e1.720p.mp4";
  EXPECT_EQ(StoredPaths("Old"), want);
  EXPECT_EQ(StoredPaths("Older"), Expected("/v/Older"));
}

// Two files that traded names: each one's item, media and download rows
// take the other's path and name in one step; nothing else moves.
TEST_F(PathMoveTest, TwoFilesThatTradedNamesTakeEachOthersPaths) {
  auto swapped = SwapStoredPaths("/v/Old/film.mkv", "/v/Old/S1/e1.mkv");
  ASSERT_TRUE(swapped.has_value()) << swapped.error().Text();
  auto want = Expected("/v/Old");
  want[0] = "/v/Old/S1/e1.mkv /v/Old/S1 e1.mkv";
  want[1] = "/v/Old/film.mkv /v/Old film.mkv";
  want[3] = "/v/Old/S1/e1.mkv /v/Old/S1";
  want[4] = "/v/Old/film.mkv /v/Old";
  want[6] = "/v/Old/film.mkv /v/Old/S1/e1.720p.mp4";
  EXPECT_EQ(StoredPaths("Old"), want);
  EXPECT_EQ(StoredPaths("Older"), Expected("/v/Older"));
  EXPECT_EQ(Text("SELECT count(*) FROM item_media WHERE path LIKE '%swap%'"), "0");
  ASSERT_EQ(swapped->first.Media.size(), 1u);
  ASSERT_EQ(swapped->second.Media.size(), 1u);
  const auto& first = swapped->first.Media.front();
  const auto& second = swapped->second.Media.front();
  EXPECT_EQ(first.Guid + " " + first.OldPath + " " + first.NewPath, "mfOld /v/Old/film.mkv /v/Old/S1/e1.mkv");
  EXPECT_EQ(second.Guid + " " + second.OldPath + " " + second.NewPath, "meOld /v/Old/S1/e1.mkv /v/Old/film.mkv");

  // A failure half-way leaves both as they were.
  Exec("CREATE TRIGGER refuse BEFORE UPDATE ON download_task BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(SwapStoredPaths("/v/Old/film.mkv", "/v/Old/S1/e1.mkv").has_value());
  EXPECT_EQ(StoredPaths("Old"), want);
  EXPECT_FALSE(SwapStoredPaths("/v/Old/film.mkv", "/v/Old/film.mkv").has_value());
}

// The scan's pairing commits only while the rows stand as it read them; a
// displaced row is kept out of the catalogue's media rows, its item as it
// stood, and follows its content from there with its item's row.
TEST_F(PathMoveTest, HeldCommitsChangeNothingUnlessTheRowsStandAsRead) {
  Exec("UPDATE item_media SET file_hash = 'h' || guid");
  const std::string film = "/v/Old/film.mkv", episode = "/v/Old/S1/e1.mkv";
  const HeldRow filmRow{.Guid = "mfOld", .Path = film, .FileHash = "hmfOld"};
  const HeldRow episodeRow{.Guid = "meOld", .Path = episode, .FileHash = "hmeOld"};
  const auto before = Expected("/v/Old");
  // What a pairing read: the row to move here and the row it displaces.
  for (const auto& [what, moving, displaced] :
       {std::tuple{"another hash", episodeRow, HeldRow{.Guid = "mfOld", .Path = film, .FileHash = "x"}},
        std::tuple{"moved on", HeldRow{.Guid = "meOld", .Path = "/v/Old/S1/e2.mkv", .FileHash = "hmeOld"}, filmRow}}) {
    SCOPED_TRACE(what);
    auto swapped = SwapHeldPaths(displaced, moving);
    ASSERT_TRUE(swapped.has_value()) << swapped.error().Text();
    EXPECT_FALSE(swapped->has_value());
    auto moved = MoveHeldOver(moving, film, displaced, Displacement::Drop, "lib");
    ASSERT_TRUE(moved.has_value()) << moved.error().Text();
    EXPECT_FALSE(moved->has_value());
    EXPECT_EQ(StoredPaths("Old"), before);
  }
  auto none = MoveHeldOver(episodeRow, film, std::nullopt, Displacement::Drop, "lib");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "a row of the library stands at the target";

  auto parked = MoveHeldOver(episodeRow, film, filmRow, Displacement::Park, "lib");
  ASSERT_TRUE(parked.has_value() && parked->has_value());
  EXPECT_EQ((*parked)->KeptFrom, film);
  EXPECT_EQ((*parked)->KeptItem, "filmOld");
  EXPECT_EQ(Text("SELECT path FROM item_media WHERE guid = 'meOld'"), film);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_media WHERE guid = 'mfOld'"), 0);
  EXPECT_EQ(Text("SELECT path || ' ' || library_guid FROM kept_media WHERE guid = 'mfOld'"), film + " lib");
  EXPECT_EQ(Text("SELECT path FROM item WHERE guid = 'filmOld'"), film) << "the item stands as before";
  EXPECT_TRUE(GetMediaListByItem("filmOld").empty());
  EXPECT_EQ(CountByItemGuid("filmOld").value_or(-1), 0);
  EXPECT_EQ(CountWithKeptByItemGuid("filmOld").value_or(-1), 1);

  auto stale =
      MoveHeldOver({.Guid = "mfOld", .Path = "", .FileHash = "x"}, episode, std::nullopt, Displacement::Park, "lib");
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->has_value()) << "kept with another hash";
  auto followed = MoveHeldOver({.Guid = "mfOld", .Path = "", .FileHash = "hmfOld"}, episode, std::nullopt,
                               Displacement::Park, "lib");
  ASSERT_TRUE(followed.has_value() && followed->has_value()) << (followed ? "" : followed.error().Text());
  ASSERT_EQ((*followed)->Moved.Media.size(), 1u);
  EXPECT_EQ((*followed)->From, film);
  EXPECT_EQ((*followed)->Moved.Media.front().OldPath, film) << "moved from the path it left";
  EXPECT_EQ(Text("SELECT path || ' ' || filename FROM item WHERE guid = 'filmOld'"), episode + " e1.mkv");
  EXPECT_EQ(Text("SELECT path FROM item_media WHERE guid = 'mfOld'"), episode);
  EXPECT_EQ(Scalar("SELECT count(*) FROM kept_media"), 0);
}

TEST_F(PathMoveTest, AMovedRemovedRecordReplacesOneAlreadyAtItsNewPath) {
  ASSERT_TRUE(CreateMediaDelete("lib", "/v/New/Gone"));
  ASSERT_TRUE(MoveStoredPaths("/v/Old", "/v/New", true));
  auto record = FindMediaDelete("lib", "/v/New/Gone");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->IsDir);  // the folder record that moved there, not the file record it replaced
}

TEST_F(PathMoveTest, AFailedMoveLeavesEveryPathAsItWas) {
  // The last table the move writes cannot be written: nothing of it stays.
  Exec("CREATE TRIGGER refuse BEFORE UPDATE ON media_delete BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(MoveStoredPaths("/v/Old", "/v/New", true).has_value());
  EXPECT_EQ(StoredPaths("Old"), Expected("/v/Old"));
}

// A show folder renamed: its season folder has both a folder-view record and
// the grouping item of its plain videos. Each moves on its own; neither takes
// the other in, and the videos stay under the grouping item.
TEST_F(PathMoveTest, AFolderMoveKeepsGroupingItemsApartFromFolderViewRecords) {
  for (const std::string guid : {"fv_season", "group"}) {
    AddItem(Item{.Guid = guid,
                 .Type = itemtype::Directory,
                 .Title = "Season 01",
                 .Path = "/v/Old/Show/Season 01",
                 .LogicType = static_cast<std::int8_t>(guid == "group" ? 0 : 2)},
            "lib");
  }
  for (const std::string v : {"v1", "v2"}) {
    AddItem(Item{.Guid = v,
                 .Type = itemtype::Video,
                 .ParentGuid = "group",
                 .Path = "/v/Old/Show/Season 01/" + v + ".mkv",
                 .Filename = v + ".mkv"},
            "lib");
  }
  ASSERT_TRUE(MoveStoredPaths("/v/Old/Show", "/v/Old/Show (2010)", true));
  for (const std::string guid : {"fv_season", "group"}) {
    EXPECT_EQ(Text("SELECT path FROM item WHERE guid = ?", {db::Value(guid)}), "/v/Old/Show (2010)/Season 01") << guid;
  }
  EXPECT_EQ(Text("SELECT group_concat(parent_guid) FROM item WHERE guid IN ('v1', 'v2')"), "group,group");
}

}  // namespace
}  // namespace zelk::storage
