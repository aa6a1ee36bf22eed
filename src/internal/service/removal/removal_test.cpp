#include "internal/service/removal/removal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "infra/keylock/keylock.h"
#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "internal/cache/item/item.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/common/image.h"
#include "internal/common/scan_state_fixture.h"
#include "internal/manager/manager.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/checker/checker.h"
#include "internal/service/cleaner/cleaner.h"
#include "internal/service/search/search.h"
#include "internal/service/setting/setting.h"
#include "internal/service/subtitle/local.h"
#include "internal/service/video/video.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/deleted_path.h"
#include "internal/storage/path_move.h"
#include "internal/storage/server_row.h"
#include "internal/storage/stream.h"
#include "internal/util/file.h"
#include "internal/util/paths.h"
#include "support/eventually.h"

namespace zelk::removal {
namespace {

namespace fs = std::filesystem;
using db::Value;

// The data check's look as it was before folders were opened: by the name.
util::Found ByName(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? util::Found::Present : util::Found::Missing;
}

class RemovalTest : public storage::testing::CatalogueTest {
 protected:
  // The catalogue caches and shared reads, as the server's process binds its
  // own.
  mdbcache::BoundCaches libraryCaches_;
  item::BoundCache itemCache_;
  manager::BoundLoads catalogueLoads_;

  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  void SetUp() override {
    CatalogueTest::SetUp();
    meta_ = (root_ / "meta").string();
    lib_ = (root_ / "lib").string();
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = meta_}));
    indexmgr::Init(meta_ + "/index");
    AddItem({.Guid = "lib", .Type = itemtype::MediaDB, .Title = "Library", .Path = lib_});
  }
  void TearDown() override {
    indexmgr::Init("");
    CatalogueTest::TearDown();
  }

  std::string File(const std::string& path, const std::string& text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  void Media(const std::string& guid, const std::string& item, const std::string& path, std::int64_t type = 1,
             const std::string& thumbDir = "") {
    Exec("INSERT INTO item_media (guid, item_guid, path, dir, type, progress_thumb_hash_dir) VALUES (?, ?, ?, ?, ?, ?)",
         {Value(guid), Value(item), Value(path), Value(storage::DirOfPath(path)), Value(type), Value(thumbDir)});
  }
  void Subtitle(const std::string& guid, const std::string& media, const std::string& file, int external, int ext1) {
    Exec(
        "INSERT INTO media_stream (guid, media_guid, codec_type, codec_name, filepath, is_external, ext1) "
        "VALUES (?, ?, 'subtitle', 'ass', ?, ?, ?)",
        {Value(guid), Value(media), Value(file), Value(std::int64_t{external}), Value(std::int64_t{ext1})});
  }
  void Credit(const std::string& item, const std::string& person) {
    Exec("INSERT OR IGNORE INTO person (guid, zelk_id, lan, name) VALUES (?, ?, 'en', ?)",
         {Value(person), Value("z" + person), Value("Actor " + person)});
    Exec("INSERT INTO item_person (item_guid, person_guid) VALUES (?, ?)", {Value(item), Value(person)});
  }
  void Play(const std::string& user, const std::string& item, std::int64_t ts, std::int64_t updated) {
    Exec("INSERT INTO item_user_play (item_guid, user_guid, ts, update_time) VALUES (?, ?, ?, ?)",
         {Value(item), Value(user), Value(ts), Value(updated)});
  }
  std::int64_t Count(db::Sql sql, const std::string& arg) { return Scalar(sql, {Value(arg)}); }
  bool ItemExists(const std::string& guid) { return Count("SELECT count(*) FROM item WHERE guid = ?", guid) == 1; }
  std::set<std::string> MediaPaths() {
    std::set<std::string> out;
    for (const auto& row : Query("SELECT path FROM item_media").rows) out.insert(db::AsText(row.front()));
    return out;
  }
  std::vector<std::string> Search(const std::string& text) {
    std::vector<std::string> ids;
    for (const auto& h : search::DoSearch({.Text = text, .Size = 20}).Hits) ids.push_back(h.ID);
    return ids;
  }

  std::string meta_;
  std::string lib_;
  zelkimage::ImageStore images_{{.sources = common::CatalogueImageSources()}};
  zelkimage::ImageStoreBinding imagesBinding_{zelkimage::BindImageStore(images_)};
  indexmgr::BoundMediaIndex mediaIndex_;
  search::BoundIndexService indexService_;
};

// A movie with two versions, credited people (one also on an episode), tags,
// a favourite, play records, a poster, an extracted subtitle, a subtitle
// file beside the video and a thumbnail folder.
class MovieRemovalTest : public RemovalTest {
 protected:
  void SetUp() override {
    RemovalTest::SetUp();
    AddItem({.Guid = "mov",
             .ZelkId = "z-mov",
             .Type = itemtype::Movie,
             .Title = "Harbour Quest",
             .Posters = "/ab/01/poster-mov.jpg"},
            "lib");
    AddItem({.Guid = "ep", .Type = itemtype::Episode, .Title = "Pilot"}, "lib");
    poster_ = File(meta_ + "/img/ab/01/poster-mov.jpg");
    first_ = File(lib_ + "/Movies/Harbour.Quest.mkv");
    second_ = File(lib_ + "/Movies/copy/Harbour.Quest.mkv");
    Media("m1", "mov", first_, 1, "thumbs-m1");
    Media("m2", "mov", second_, 1, "thumbs-m2");
    thumb_ = File(meta_ + "/progress_thumb/thumbs-m2/1.webp");
    extracted_ = File(meta_ + "/subtitle/cd/02/m2.2.internal.eng.ass");
    beside_ = File(lib_ + "/Movies/copy/Harbour.Quest.en.srt");
    Subtitle("s-extracted", "m2", extracted_, 0, 1);
    Subtitle("s-beside", "m2", beside_, 1, 0);
    Credit("mov", "p-only");
    Credit("mov", "p-shared");
    Credit("ep", "p-shared");
    Exec("INSERT INTO item_tag (item_guid, tag, type) VALUES ('mov', '28', 'Genre')");
    Exec("INSERT INTO item_user_favorite (user_guid, item_guid, item_type) VALUES ('u1', 'mov', 'Movie')");
    Exec("INSERT INTO item_user_favorite (user_guid, item_guid, item_type) VALUES ('u1', 'zp-only', 'Person')");
    Play("u1", "mov", 120, 1);
    ASSERT_TRUE(search::RebuildIndex().has_value());
  }
  std::string poster_, first_, second_, thumb_, extracted_, beside_;
};

TEST_F(MovieRemovalTest, RemovingOneVersionKeepsTheMovie) {
  Exec("INSERT INTO item_tag (item_guid, tag, type) VALUES ('mov', '4k', 'Resolution')");  // of the first version
  Exec("UPDATE item SET path = ? WHERE guid = 'mov'", {Value(first_)});
  delFile(first_);
  EXPECT_EQ(MediaPaths(), (std::set<std::string>{second_}));
  EXPECT_TRUE(ItemExists("mov"));
  EXPECT_EQ(Count("SELECT count(*) FROM item WHERE guid = 'mov' AND path = ?", second_), 1)
      << "the item names the version that is left";
  EXPECT_EQ(Count("SELECT count(*) FROM item_user_play WHERE item_guid = ?", "mov"), 1);
  EXPECT_TRUE(fs::exists(poster_));
  EXPECT_EQ(Search("Harbour"), std::vector<std::string>{"mov"});
  // The movie's tags are rebuilt from the version that is left, in the background.
  EXPECT_TRUE(testsupport::Eventually([&] {
    return Count("SELECT count(*) FROM item_tag WHERE item_guid = ? AND type = 'MatchType'", "mov") == 1 &&
           Count("SELECT count(*) FROM item_tag WHERE item_guid = ? AND type = 'Resolution'", "mov") == 0;
  }));
  EXPECT_EQ(Count("SELECT count(*) FROM item_tag WHERE item_guid = ? AND type = 'Genre'", "mov"), 1);
}

TEST_F(MovieRemovalTest, RemovingTheLastVersionTakesEverythingThatHangsOnIt) {
  fs::remove(first_);
  delFile(first_);
  delFile(second_);
  EXPECT_TRUE(MediaPaths().empty());
  EXPECT_FALSE(ItemExists("mov"));
  for (db::Sql table : {db::Sql("SELECT count(*) FROM item_ancestor WHERE item_guid = ?"),
                        db::Sql("SELECT count(*) FROM item_tag WHERE item_guid = ?"),
                        db::Sql("SELECT count(*) FROM item_person WHERE item_guid = ?"),
                        db::Sql("SELECT count(*) FROM item_user_favorite WHERE item_guid = ?"),
                        db::Sql("SELECT count(*) FROM item_user_play WHERE item_guid = ?")})
    EXPECT_EQ(Count(table, "mov"), 0) << table.Text();
  EXPECT_EQ(Count("SELECT count(*) FROM media_stream WHERE media_guid = ?", "m2"), 0);
  // The person credited only here goes, with the favourite filed under its id;
  // the one also credited on the episode stays.
  EXPECT_EQ(Count("SELECT count(*) FROM person WHERE guid = ?", "p-only"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM item_user_favorite WHERE item_guid = ?", "zp-only"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM person WHERE guid = ?", "p-shared"), 1);
  EXPECT_TRUE(Search("Harbour").empty());
  EXPECT_TRUE(Search("Actor").size() == 1 && Search("Actor").front() == "p-shared");
  // Files of the metadata directory go; the subtitle beside the video stays.
  EXPECT_FALSE(fs::exists(poster_));
  EXPECT_FALSE(fs::exists(extracted_));
  EXPECT_FALSE(fs::exists(thumb_));
  EXPECT_FALSE(fs::exists(meta_ + "/progress_thumb/thumbs-m2"));
  EXPECT_TRUE(fs::exists(beside_));
}

// An item is removed once its last file was counted gone; a copy of its
// content merged into it since (by the copy's hash) must keep it, with its
// rows, search document and poster, and the copy's row.
TEST_F(MovieRemovalTest, AnItemThatGainedAFileSinceItsLastWasCountedGoneIsKept) {
  fs::remove(first_);
  delFile(first_);
  ASSERT_EQ(MediaPaths(), (std::set<std::string>{second_}));
  ASSERT_TRUE(RemoveItem("mov").has_value());
  EXPECT_TRUE(ItemExists("mov"));
  EXPECT_EQ(MediaPaths(), (std::set<std::string>{second_}));
  EXPECT_EQ(Count("SELECT count(*) FROM item_user_play WHERE item_guid = ?", "mov"), 1);
  EXPECT_TRUE(fs::exists(poster_));
  EXPECT_EQ(Search("Harbour"), std::vector<std::string>{"mov"});
  // With no file at all it goes, its poster with it.
  delFile(second_);
  EXPECT_FALSE(ItemExists("mov"));
  EXPECT_FALSE(fs::exists(poster_));
  EXPECT_TRUE(Search("Harbour").empty());
}

TEST_F(MovieRemovalTest, ImagesSharedWithAnotherItemOfTheSameIdentityStay) {
  AddItem(
      {.Guid = "mov-other-library", .ZelkId = "z-mov", .Type = itemtype::Movie, .Posters = "/ab/01/poster-mov.jpg"});
  delFile(first_);
  delFile(second_);
  EXPECT_FALSE(ItemExists("mov"));
  EXPECT_TRUE(fs::exists(poster_));
}

TEST_F(RemovalTest, EpisodesTakeTheirSeasonAndShowWithTheLastOne) {
  AddItem({.Guid = "tv", .Type = itemtype::TV}, "lib");
  AddItem({.Guid = "s1", .Type = itemtype::Season, .ParentGuid = "tv"}, "lib");
  AddItem({.Guid = "s2", .Type = itemtype::Season, .ParentGuid = "tv"}, "lib");
  AddItem({.Guid = "e1", .Type = itemtype::Episode, .ParentGuid = "s1"}, "lib");
  AddItem({.Guid = "e2", .Type = itemtype::Episode, .ParentGuid = "s1"}, "lib");
  AddItem({.Guid = "e3", .Type = itemtype::Episode, .ParentGuid = "s2"}, "lib");
  Media("me1", "e1", lib_ + "/TV/Show/S1/e1.mkv");
  Media("me2", "e2", lib_ + "/TV/Show/S1/e2.mkv");
  Media("me3", "e3", lib_ + "/TV/Show/S2/e3.mkv");

  delFile(lib_ + "/TV/Show/S1/e1.mkv");
  EXPECT_FALSE(ItemExists("e1"));
  EXPECT_TRUE(ItemExists("s1") && ItemExists("tv"));
  delFile(lib_ + "/TV/Show/S1/e2.mkv");
  EXPECT_FALSE(ItemExists("s1"));
  EXPECT_TRUE(ItemExists("s2") && ItemExists("tv"));
  delDir(lib_ + "/TV/Show/S2");
  EXPECT_FALSE(ItemExists("s2"));
  EXPECT_FALSE(ItemExists("tv"));
}

// Each case removes one folder from the same catalogue: exactly the media at
// or below it go, whatever their siblings are called.
TEST_F(RemovalTest, FolderRemovalMatchesWholePathComponents) {
  const std::vector<std::string> paths = {"/TV/a.mkv",
                                          "/TV/sub/b.mkv",
                                          "/TV2/c.mkv",
                                          "/tv/d.mkv",
                                          "/T_/e.mkv",
                                          "/TX/f.mkv",
                                          "/100%/g.mkv",
                                          "/100x/h.mkv",
                                          "/100%x/i.mkv",
                                          "/Film",
                                          "/Film/BDMV/STREAM/00000.m2ts",
                                          "/Film2/j.mkv"};
  struct Case {
    std::string dir;
    std::set<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"/TV", {"/TV/a.mkv", "/TV/sub/b.mkv"}},
      {"/TV/", {"/TV/a.mkv", "/TV/sub/b.mkv"}},
      {"/T_", {"/T_/e.mkv"}},
      {"/100%", {"/100%/g.mkv"}},
      // A Blu-ray folder's own media row goes with it.
      {"/Film", {"/Film", "/Film/BDMV/STREAM/00000.m2ts"}},
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM item_media");
    Exec("DELETE FROM item WHERE type != 'MediaDB'");
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string guid = "v" + std::to_string(i);
      AddItem({.Guid = guid, .Type = itemtype::Video}, "lib");
      Media("m" + guid, guid, lib_ + paths[i], paths[i] == "/Film" ? 2 : 1);
    }
    delDir(lib_ + c.dir);
    std::set<std::string> expected;
    for (const auto& p : paths)
      if (!c.removed.contains(p)) expected.insert(lib_ + p);
    EXPECT_EQ(MediaPaths(), expected) << c.dir;
  }
}

TEST_F(RemovalTest, MovedFolderKeepsItemsPlayRecordsAndMovesItsFolderItems) {
  AddItem({.Guid = "v1", .Type = itemtype::Video, .ParentGuid = "d-sub"}, "lib");
  Media("m1", "v1", lib_ + "/Shows/Sub/a.mkv");
  AddItem({.Guid = "v2", .Type = itemtype::Video}, "lib");
  Media("m2", "v2", lib_ + "/Shows2/b.mkv");
  AddItem({.Guid = "d-top", .Type = itemtype::Directory, .Title = "Shows", .Path = lib_ + "/Shows", .LogicType = 2},
          "lib");
  AddItem({.Guid = "d-sub", .Type = itemtype::Directory, .Title = "Sub", .Path = lib_ + "/Shows/Sub", .LogicType = 2},
          "lib");
  AddItem({.Guid = "d-deep", .Type = itemtype::Directory, .Title = "Deep", .Path = lib_ + "/Shows/Sub/Deep"}, "lib");
  AddItem({.Guid = "d-sibling", .Type = itemtype::Directory, .Path = lib_ + "/Shows2"}, "lib");
  Play("u1", "v1", 300, 5);
  Play("u1", "d-sub", 0, 5);

  changeDir(lib_ + "/Shows", lib_ + "/Renamed");

  EXPECT_EQ(MediaPaths(), (std::set<std::string>{lib_ + "/Renamed/Sub/a.mkv", lib_ + "/Shows2/b.mkv"}));
  EXPECT_EQ(Text("SELECT item_guid FROM item_media WHERE guid = 'm1'"), "v1");
  EXPECT_EQ(Text("SELECT dir FROM item_media WHERE guid = 'm1'"), lib_ + "/Renamed/Sub");
  EXPECT_EQ(Scalar("SELECT ts FROM item_user_play WHERE item_guid = 'v1'"), 300);
  EXPECT_EQ(Text("SELECT path FROM item WHERE guid = 'd-top'"), lib_ + "/Renamed");
  EXPECT_EQ(Text("SELECT title FROM item WHERE guid = 'd-top'"), "Renamed");
  EXPECT_EQ(Text("SELECT path FROM item WHERE guid = 'd-sub'"), lib_ + "/Renamed/Sub");
  EXPECT_EQ(Text("SELECT title FROM item WHERE guid = 'd-sub'"), "Sub");
  EXPECT_EQ(Text("SELECT path FROM item WHERE guid = 'd-deep'"), lib_ + "/Renamed/Sub/Deep");
  EXPECT_EQ(Text("SELECT dir FROM item WHERE guid = 'd-deep'"), lib_ + "/Renamed/Sub");
  EXPECT_EQ(Text("SELECT path FROM item WHERE guid = 'd-sibling'"), lib_ + "/Shows2");
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_play WHERE item_guid = 'd-sub'"), 1);
}

TEST_F(RemovalTest, MovedSubFolderOntoAKnownFolderIsFoldedWithoutLosingProgress) {
  AddItem({.Guid = "d-old", .Type = itemtype::Directory, .Path = lib_ + "/A/Sub"}, "lib");
  AddItem({.Guid = "d-new", .Type = itemtype::Directory, .Path = lib_ + "/B/Sub"}, "lib");
  AddItem({.Guid = "v1", .Type = itemtype::Video, .ParentGuid = "d-old"}, "lib");
  Play("u1", "d-old", 10, 50);  // newer than u1's record on the known folder: wins
  Play("u1", "d-new", 20, 40);
  Play("u2", "d-old", 30, 10);  // u2 has none there: moves

  changeDir(lib_ + "/A", lib_ + "/B");

  EXPECT_FALSE(ItemExists("d-old"));
  EXPECT_EQ(Text("SELECT parent_guid FROM item WHERE guid = 'v1'"), "d-new");
  EXPECT_EQ(Scalar("SELECT ts FROM item_user_play WHERE item_guid = 'd-new' AND user_guid = 'u1'"), 10);
  EXPECT_EQ(Scalar("SELECT ts FROM item_user_play WHERE item_guid = 'd-new' AND user_guid = 'u2'"), 30);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_play WHERE item_guid = 'd-old'"), 0);
}

TEST_F(RemovalTest, MovedFileStaysInItsLibraryOrLeavesIt) {
  AddItem({.Guid = "v1", .Type = itemtype::Video}, "lib");
  AddItem({.Guid = "v2", .Type = itemtype::Video}, "lib");
  Media("m1", "v1", lib_ + "/a.mkv");
  Media("m2", "v2", lib_ + "/b.mkv");
  Play("u1", "v1", 42, 1);

  changeFileDir(lib_ + "/a.mkv", lib_ + "/sub/a-renamed.mkv");
  EXPECT_EQ(Text("SELECT path FROM item_media WHERE guid = 'm1'"), lib_ + "/sub/a-renamed.mkv");
  EXPECT_EQ(Text("SELECT item_guid FROM item_media WHERE guid = 'm1'"), "v1");
  EXPECT_EQ(Scalar("SELECT ts FROM item_user_play WHERE item_guid = 'v1'"), 42);

  // Out of every folder of its library (a sibling folder with a longer name
  // is another folder): deleted as if removed.
  changeFileDir(lib_ + "/b.mkv", lib_ + "2/b.mkv");
  EXPECT_FALSE(ItemExists("v2"));
  EXPECT_EQ(MediaPaths(), (std::set<std::string>{lib_ + "/sub/a-renamed.mkv"}));
}

// Videos of a folder are grouped under its folder item: a video moved on its
// own to another folder joins that folder's item (made there when the folder
// now holds a second video), and the item it left goes once empty.
TEST_F(RemovalTest, AFileMovedToAnotherFolderJoinsThatFoldersItem) {
  video::Builder builder{{.sendIndexItem = [](search::IndexItem) {}, .sendIndexGuid = [](search::IndexGuid) {}}};
  auto bound = video::Bind(builder);
  const auto video = [&](const std::string& guid, const std::string& path, const std::string& parent) {
    AddItem({.Guid = guid, .Type = itemtype::Video, .ParentGuid = parent, .Path = File(path)}, "lib");
    Media("m-" + guid, guid, path);
  };
  for (const std::string s : {"S1", "S2"}) {
    AddItem({.Guid = "g-" + s, .Type = itemtype::Directory, .Title = s, .Path = lib_ + "/Show/" + s}, "lib");
  }
  video("e1", lib_ + "/Show/S1/e1.mkv", "g-S1");
  video("e2", lib_ + "/Show/S1/e2.mkv", "g-S1");
  video("e3", lib_ + "/Show/S2/e3.mkv", "g-S2");
  video("e4", lib_ + "/Show/S2/e4.mkv", "g-S2");
  video("f1", lib_ + "/Films/f1.mkv", "");
  const auto parent = [&](const std::string& guid) {
    return Text("SELECT parent_guid FROM item WHERE guid = ?", {Value(guid)});
  };
  const auto move = [&](const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::rename(from, to);
    changeFileDir(from, to);
  };

  move(lib_ + "/Show/S2/e3.mkv", lib_ + "/Show/S1/e3.mkv");
  EXPECT_EQ(parent("e3"), "g-S1") << "into a folder that has its item";
  EXPECT_TRUE(ItemExists("g-S2")) << "e4 is still there";

  move(lib_ + "/Show/S2/e4.mkv", lib_ + "/Other/e4.mkv");
  EXPECT_EQ(parent("e4"), "") << "alone in its new folder: no folder item";
  EXPECT_FALSE(ItemExists("g-S2")) << "left empty";

  move(lib_ + "/Films/f1.mkv", lib_ + "/Other/f1.mkv");
  const std::string made = parent("f1");
  EXPECT_FALSE(made.empty()) << "the second video of a folder makes its item";
  EXPECT_EQ(parent("e4"), made);
  EXPECT_EQ(Text("SELECT path FROM item WHERE guid = ?", {Value(made)}), lib_ + "/Other");

  // Renamed in its folder: it stays where it is.
  move(lib_ + "/Show/S1/e1.mkv", lib_ + "/Show/S1/Episode 1.mkv");
  EXPECT_EQ(parent("e1"), "g-S1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE type = 'Directory' AND logic_type = 0"), 2);
}

// A video moved with the subtitle file beside it keeps one row for the
// subtitle, at its new place, in whatever order the two moves are seen and
// even when the new folder was read while the subtitle was on its way.
TEST_F(RemovalTest, AFileMovedWithItsSubtitleKeepsOneRowForIt) {
  struct Case {
    const char* name;
    bool subtitleFirst;      // the subtitle's move is seen before the video's
    bool subtitleLate;       // the subtitle reaches the disk after the video's move was handled
    bool rowAtNewPlaceToo;   // the new folder's files were read in between
    bool subtitleEventLost;  // its own move is never seen
  };
  const Case cases[] = {
      {"moved together, video seen first", false, false, false, false},
      {"moved together, subtitle seen first", true, false, false, false},
      {"subtitle a second later", false, true, false, false},
      {"subtitle a second later, new folder read in between", false, true, true, false},
      {"moved together, subtitle's own move not seen", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM item");
    Exec("DELETE FROM item_media");
    Exec("DELETE FROM media_stream");
    fs::remove_all(lib_);
    AddItem({.Guid = "lib", .Type = itemtype::MediaDB, .Title = "Library", .Path = lib_});
    AddItem({.Guid = "v1", .Type = itemtype::Video}, "lib");
    const std::string video = File(lib_ + "/Movies/Film.2019.mkv");
    const std::string sub = File(lib_ + "/Movies/Film.2019.zh.srt", "1\n");
    const std::string newVideo = lib_ + "/Movies/Home Videos/Film.2019.mkv";
    const std::string newSub = lib_ + "/Movies/Home Videos/Film.2019.zh.srt";
    Media("m1", "v1", video);
    Subtitle("s1", "m1", sub, 1, 0);
    fs::create_directories(lib_ + "/Movies/Home Videos");
    const auto moveVideo = [&] { changeFileDir(video, newVideo); };
    const auto moveSub = [&] {
      if (!c.subtitleEventLost) changeFileDir(sub, newSub);
    };
    fs::rename(video, newVideo);
    if (!c.subtitleLate) fs::rename(sub, newSub);
    if (c.subtitleFirst) {
      moveSub();
      moveVideo();
    } else {
      moveVideo();
      if (c.subtitleLate) fs::rename(sub, newSub);
      if (c.rowAtNewPlaceToo) Subtitle("s-read", "m1", newSub, 1, 0);
      moveSub();
    }
    EXPECT_EQ(Text("SELECT group_concat(filepath) FROM media_stream WHERE media_guid = 'm1'"), newSub);
  }
}

// A file moved twice (A -> X -> Y) whose moves reach the catalogue after the
// disk is at Y: its rows and what users keep on its item follow it.
TEST_F(RemovalTest, AFileMovedTwiceBeforeItsMovesAreSeenKeepsEverything) {
  AddItem({.Guid = "v1", .Type = itemtype::Video}, "lib");
  const std::string a = lib_ + "/A/a.mkv", x = lib_ + "/X/a.mkv", y = File(lib_ + "/Y/a.mkv");
  const std::string subA = lib_ + "/A/a.en.srt", subX = lib_ + "/X/a.en.srt", subY = File(lib_ + "/Y/a.en.srt");
  Media("m1", "v1", a);
  Subtitle("s1", "m1", subA, 1, 0);
  Play("u1", "v1", 300, 1);
  Exec("INSERT INTO item_user_favorite (user_guid, item_guid, item_type) VALUES ('u1', 'v1', 'Video')");

  changeFileDir(a, x);
  changeFileDir(subA, subX);
  changeFileDir(x, y);
  changeFileDir(subX, subY);
  EXPECT_EQ(Text("SELECT path FROM item_media WHERE guid = 'm1'"), y);
  EXPECT_EQ(Text("SELECT group_concat(filepath) FROM media_stream WHERE media_guid = 'm1'"), subY);
  EXPECT_EQ(Scalar("SELECT ts FROM item_user_play WHERE item_guid = 'v1' AND user_guid = 'u1'"), 300);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_user_favorite WHERE item_guid = 'v1'"), 1);
}

TEST_F(RemovalTest, FolderMovedOutOfTheLibraryDeletesItsMedia) {
  AddItem({.Guid = "v1", .Type = itemtype::Video}, "lib");
  Media("m1", "v1", lib_ + "/Old/a.mkv");
  changeDir(lib_ + "/Old", (root_ / "elsewhere" / "Old").string());
  EXPECT_FALSE(ItemExists("v1"));
  EXPECT_TRUE(MediaPaths().empty());
}

// The removals that act on a file judged gone at its path a while ago (the
// data check, the scrape that found its file gone, a deletion the user
// confirmed), acting once a rename of that file has moved the row on: the
// row follows its file and the film keeps its item, marks and poster. A row
// still at the path it was judged at goes.
TEST_F(MovieRemovalTest, ARowMovedSinceItsFileWasJudgedGoneStays) {
  fs::remove(second_);
  delFile(second_);
  const storage::ItemMedia judged = *storage::GetItemMediaByGuid("m1");
  const std::string renamed = lib_ + "/Movies/Harbour.Quest.2.mkv";
  fs::rename(first_, renamed);
  changeFileDir(first_, renamed);
  const struct {
    const char* removal;
    std::function<void()> run;
  } cases[] = {
      {"data check", [&] { EXPECT_FALSE(CheckOneMediaExist(judged, ByName)); }},
      {"scrape of the old path", [&] { delStored(first_, "m1"); }},
      {"confirmed deletion", [&] { EXPECT_TRUE(DelMediaAt(judged).has_value()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removal);
    c.run();
    EXPECT_EQ(MediaPaths(), (std::set<std::string>{renamed}));
    EXPECT_TRUE(ItemExists("mov"));
    EXPECT_EQ(Count("SELECT count(*) FROM item_user_favorite WHERE item_guid = ?", "mov"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM item_user_play WHERE item_guid = ?", "mov"), 1);
    EXPECT_TRUE(fs::exists(poster_));
  }
  fs::remove(renamed);
  delStored(renamed, "m1");
  EXPECT_TRUE(MediaPaths().empty());
  EXPECT_FALSE(ItemExists("mov"));
  EXPECT_FALSE(fs::exists(poster_));
}

TEST_F(RemovalTest, DataCheckOfOneFile) {
  AddItem({.Guid = "v1", .Type = itemtype::Video}, "lib");
  AddItem({.Guid = "v2", .Type = itemtype::Video}, "lib");
  const std::string present = File(lib_ + "/here.mkv");
  Media("m1", "v1", present);
  Media("m2", "v2", lib_ + "/gone.mkv");
  Subtitle("s-gone", "m1", lib_ + "/here.en.srt", 1, 0);
  Subtitle("s-here", "m1", File(lib_ + "/here.zh.srt"), 1, 0);

  EXPECT_FALSE(CheckOneMediaExist(*storage::GetItemMediaByGuid("m1"), ByName));
  EXPECT_TRUE(ItemExists("v1"));
  EXPECT_EQ(Count("SELECT count(*) FROM media_stream WHERE media_guid = ?", "m1"), 1);
  EXPECT_EQ(Text("SELECT guid FROM media_stream WHERE media_guid = 'm1'"), "s-here");

  EXPECT_FALSE(CheckOneMediaExist(*storage::GetItemMediaByGuid("m2"), ByName));
  EXPECT_FALSE(ItemExists("v2"));
}

// Whatever a removal, a move or the data check changes, no cache keyed by the
// changed item, media file or path answers for it afterwards: every key
// family known to the process cache (and the item cache) is filled for the
// rows and paths, then checked after the change.
TEST_F(RemovalTest, CachesForgetWhatARemovalMoveOrDataCheckChanged) {
  struct Case {
    const char* change;
    std::function<void()> run;
    bool itemGoes;
    std::vector<std::string> paths;  // paths whose entries must go
  } cases[] = {
      {"file removed", [&] { delFile(lib_ + "/F/a.mkv"); }, true, {lib_ + "/F/a.mkv"}},
      {"folder removed", [&] { delDir(lib_ + "/F"); }, true, {lib_ + "/F", lib_ + "/F/a.mkv", lib_ + "/F/a.en.srt"}},
      {"folder renamed",
       [&] { changeDir(lib_ + "/F", lib_ + "/G"); },
       false,
       {lib_ + "/F", lib_ + "/F/a.mkv", lib_ + "/G"}},
      {"file renamed", [&] { changeFileDir(lib_ + "/F/a.mkv", lib_ + "/F/b.mkv"); }, false, {lib_ + "/F/a.mkv"}},
      {"data check drops a vanished subtitle",
       [&] { CheckOneMediaExist(*storage::GetItemMediaByGuid("m1"), ByName); },
       false,
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.change);
    Exec("DELETE FROM item WHERE guid = 'v1'");
    Exec("DELETE FROM item_media");
    Exec("DELETE FROM media_stream");
    AddItem({.Guid = "v1", .Type = itemtype::Movie, .Path = lib_ + "/F/a.mkv"}, "lib");
    Media("m1", "v1", File(lib_ + "/F/a.mkv"));
    Subtitle("s1", "m1", lib_ + "/F/a.en.srt", 1, 0);  // never there on disk
    zelkcache::ForgetItem("v1");                       // the rows were written behind the cache's back
    ASSERT_TRUE(item::Item::GetByGuid("v1"));
    std::vector<std::string> keys;
    for (const auto& family : zelkcache::KeyPrefixes(zelkcache::KeyedBy::Media)) keys.push_back(family + "m1");
    for (const auto& family : zelkcache::KeyPrefixes(zelkcache::KeyedBy::Path)) {
      for (const auto& path : k.paths) keys.push_back(family + path);
    }
    for (const auto& key : keys) zelkcache::Set(key, std::string("stale"));
    zelkcache::Set("range_file_info_" + lib_ + "/F2/a.mkv", std::int64_t{1});  // a sibling's entry stays

    k.run();
    for (const auto& key : keys) EXPECT_FALSE(zelkcache::Has(key)) << key;
    EXPECT_TRUE(zelkcache::Has("range_file_info_" + lib_ + "/F2/a.mkv"));
    auto row = item::Item::GetByGuid("v1");
    if (k.itemGoes) {
      EXPECT_FALSE(row);
    } else {
      ASSERT_TRUE(row);
      EXPECT_EQ(row->Path, Text("SELECT path FROM item WHERE guid = 'v1'"));
    }
    fs::remove_all(lib_ + "/F");
    fs::remove_all(lib_ + "/G");
  }
}

TEST_F(RemovalTest, RemovedPathRecordsOfVanishedPathsAreDropped) {
  const std::string kept = File(lib_ + "/still-here.mkv");
  ASSERT_TRUE(storage::CreateMediaDelete("lib", kept));
  ASSERT_TRUE(storage::CreateMediaDelete("lib", lib_ + "/gone.mkv"));
  CheckBlackList("lib", ByName);
  const auto records = storage::ListAllDeleteByMdbGuid("lib");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().MediaPath, kept);
}

TEST_F(RemovalTest, SubtreeDeleteRefusesLibrariesAndCanRecordRemovedPaths) {
  EXPECT_EQ(cleaner::mediaSvc::DeleteItem("lib", 0, 0).error(), Error(zelkerror::InvalidParams));
  EXPECT_TRUE(ItemExists("lib"));

  AddItem({.Guid = "tv", .Type = itemtype::TV}, "lib");
  AddItem({.Guid = "s1", .Type = itemtype::Season, .ParentGuid = "tv"}, "lib");
  AddItem({.Guid = "e1", .Type = itemtype::Episode, .ParentGuid = "s1"}, "lib");
  AddItem({.Guid = "e2", .Type = itemtype::Episode, .ParentGuid = "s1"}, "lib");
  Media("me1", "e1", lib_ + "/TV/e1.mkv");
  Media("me2", "e2", lib_ + "/TV/e2.mkv");
  ASSERT_TRUE(cleaner::mediaSvc::DeleteItem("tv", 0, 1).has_value());
  for (const char* guid : {"tv", "s1", "e1", "e2"}) EXPECT_FALSE(ItemExists(guid)) << guid;
  EXPECT_TRUE(MediaPaths().empty());
  EXPECT_TRUE(storage::FindMediaDelete("lib", lib_ + "/TV/e1.mkv"));
  EXPECT_TRUE(storage::FindMediaDelete("lib", lib_ + "/TV/e2.mkv"));
}

}  // namespace
}  // namespace zelk::removal

namespace zelk::removal {
namespace {

// Subtitle files found beside videos belong to the videos of their folder
// that the naming rule gives them, whatever moved: the move handlers and the
// scan's refresh match them again the same way.
class SubtitleRematchTest : public RemovalTest {
 protected:
  std::string Video(const std::string& media, const std::string& path) {
    AddItem({.Guid = "i-" + media, .Type = itemtype::Video}, "lib");
    Media(media, "i-" + media, File(path));
    return path;
  }
  // The scan's refresh of the media's subtitle files.
  void Refresh(const std::string& media) {
    const std::string path = Text("SELECT path FROM item_media WHERE guid = ?", {Value(media)});
    const auto [dir, name] = util::GetFileDirAndName(path);
    subtitle::Refresh(media, dir, name, subtitle::RefreshMode::Always);
  }
  // Subtitle file paths by the path of their media file (found-beside and
  // other rows alike).
  std::map<std::string, std::vector<std::string>> Rows() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& row : Query("SELECT m.path, s.filepath FROM media_stream s JOIN item_media m ON m.guid = "
                                 "s.media_guid WHERE s.codec_type = 'subtitle' ORDER BY m.path, s.filepath")
                               .rows)
      out[db::AsText(row[0])].push_back(db::AsText(row[1]));
    return out;
  }
  std::string GuidAt(const std::string& filePath) {
    return Text("SELECT group_concat(guid) FROM media_stream WHERE filepath = ?", {Value(filePath)});
  }
  void Move(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::rename(from, to);
    changeFileDir(from, to);
  }
  void Reset() {
    Exec("DELETE FROM item WHERE guid != 'lib'");
    Exec("DELETE FROM item_user_play");
    Exec("DELETE FROM item_media");
    Exec("DELETE FROM media_stream");
    fs::remove_all(lib_);
    fs::remove_all(root_ / "elsewhere");
    zelkcache::ForgetPath(lib_);  // the folder listings of the last case
  }
};

TEST_F(SubtitleRematchTest, ASubtitleMovedAloneGoesToTheVideoItNowSitsBeside) {
  struct Case {
    const char* name;
    std::string to;     // under the library unless absolute
    std::string owner;  // the media path expected to hold it; none when nobody does
    bool seenAsRemoval = false;
  };
  const std::string out = (root_ / "elsewhere" / "a.en.srt").string();
  const Case cases[] = {
      {"beside a video of another folder, under its name", "/B/b.en.srt", "/B/b.mkv"},
      {"renamed to another video's name in its folder", "/A/c.en.srt", "/A/c.mkv"},
      {"to a folder where no video's name takes it", "/B/x.en.srt", ""},
      {"out of the library, the move seen", out, ""},
      {"out of the library, seen as a removal", out, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Video("m-a", lib_ + "/A/a.mkv");
    Video("m-c", lib_ + "/A/c.mkv");
    Video("m-b", lib_ + "/B/b.mkv");
    const std::string sub = File(lib_ + "/A/a.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
    for (const char* m : {"m-a", "m-b", "m-c"}) Refresh(m);
    ASSERT_EQ(Rows(), (std::map<std::string, std::vector<std::string>>{{lib_ + "/A/a.mkv", {sub}}}));
    const std::string chosen = GuidAt(sub);
    Exec("INSERT INTO item_user_play (item_guid, user_guid, subtitle_guid) VALUES ('i-m-a', 'u1', ?)", {Value(chosen)});

    const std::string to = c.to.front() == '/' && !c.to.starts_with(root_.string()) ? lib_ + c.to : c.to;
    if (c.seenAsRemoval) {
      fs::create_directories(fs::path(to).parent_path());
      fs::rename(sub, to);
      delFile(sub);
    } else {
      Move(sub, to);
    }
    std::map<std::string, std::vector<std::string>> want;
    if (!c.owner.empty()) want[lib_ + c.owner] = {to};
    if (c.seenAsRemoval) {
      // Nobody gains it; the row of the file that is gone goes with the data check.
      EXPECT_EQ(Rows(), (std::map<std::string, std::vector<std::string>>{{lib_ + "/A/a.mkv", {sub}}}));
      DropGoneSubtitles(*storage::GetItemMediaByGuid("m-a"), ByName);
    }
    EXPECT_EQ(Rows(), want);
    // Where the file moved to a video, its row went along: a subtitle chosen
    // by its id stays chosen.
    if (!c.owner.empty()) {
      EXPECT_EQ(GuidAt(to), chosen);
      EXPECT_EQ(Text("SELECT title FROM media_stream WHERE guid = ?", {Value(chosen)}), "en");
    }
    // A scan afterwards keeps it so.
    for (const char* m : {"m-a", "m-b", "m-c"}) Refresh(m);
    EXPECT_EQ(Rows(), want);
    if (!c.owner.empty()) {
      EXPECT_EQ(GuidAt(to), chosen);
    }
  }
}

// `mv A t; mv B A; mv t B`, with or without the subtitle files, the moves
// seen as they happen or only once the disk is final: each video ends with
// the subtitle file its name takes.
TEST_F(SubtitleRematchTest, TwoVideosSwappedByNameEachServeTheirOwnSubtitle) {
  for (const bool withSubtitles : {false, true}) {
    for (const bool seenLate : {false, true}) {
      SCOPED_TRACE(std::string(withSubtitles ? "subtitles swapped too" : "videos alone") +
                   (seenLate ? ", moves seen once the disk is final" : ", moves seen as they happen"));
      Reset();
      const std::string s = lib_ + "/S/";
      Video("m-a", s + "A.mkv");
      Video("m-b", s + "B.mkv");
      File(s + "A.srt", "1\n00:00:01,000 --> 00:00:02,000\nA\n");
      File(s + "B.srt", "1\n00:00:01,000 --> 00:00:02,000\nB\n");
      Refresh("m-a");
      Refresh("m-b");
      const std::string rowA = GuidAt(s + "A.srt"), rowB = GuidAt(s + "B.srt");
      std::vector<std::pair<std::string, std::string>> moves;
      for (const auto& [from, to] : {std::pair<const char*, const char*>{"A", "t"}, {"B", "A"}, {"t", "B"}}) {
        moves.emplace_back(s + from + ".mkv", s + to + ".mkv");
        if (withSubtitles) moves.emplace_back(s + from + ".srt", s + to + ".srt");
      }
      for (const auto& [from, to] : moves) {
        if (seenLate) {
          fs::rename(from, to);
        } else {
          Move(from, to);
        }
      }
      if (seenLate) {
        for (const auto& [from, to] : moves) changeFileDir(from, to);
      }

      const std::map<std::string, std::vector<std::string>> want{{s + "A.mkv", {s + "A.srt"}},
                                                                 {s + "B.mkv", {s + "B.srt"}}};
      EXPECT_EQ(Rows(), want);
      EXPECT_EQ(Text("SELECT path FROM item_media WHERE guid = 'm-a'"), s + "B.mkv");
      // Subtitle files that moved with their videos keep their rows.
      if (withSubtitles && !seenLate) {
        EXPECT_EQ(GuidAt(s + "B.srt"), rowA);
        EXPECT_EQ(GuidAt(s + "A.srt"), rowB);
      }
      Refresh("m-a");
      Refresh("m-b");
      EXPECT_EQ(Rows(), want) << "after a scan";
    }
  }
}

// Names that differ in letter case beyond ASCII match as lowered per code
// point, also where lowering changes a name's length in bytes (a Kelvin sign
// becomes "k", a dotted capital I "i"): the scan's refresh gives the file to
// the video, and so does a move that brings it beside the video's new name,
// the title cut from the lowered name after the lowered video name. Bytes
// that are not UTF-8 are compared as they are.
TEST_F(SubtitleRematchTest, NamesMatchWhateverTheirLetterCase) {
  struct Case {
    const char* what;
    std::string video;
    std::string subtitle;
    const char* title;  // nullptr: the video does not take the file
  };
  const Case cases[] = {
      {"É and é", "Amélie (2001).mkv", "AMÉLIE (2001).de.srt", "de"},
      {"É and é, the subtitle in lower case", "ÉCOLE.mkv", "école.fr.srt", "fr"},
      {"Ü and ü", "Über.mkv", "ÜBER.de.srt", "de"},
      {"Σ and σ at the end of a word", "ΔΡΟΜΟΣ.mkv", "δρομοσ.el.srt", "el"},
      {"a Kelvin sign in the subtitle's name", "kelvin.mkv", "\u212Aelvin.en.srt", "en"},
      {"a Kelvin sign in the video's name", "\u212A\u212A.mkv", "KK.en.srt", "en"},
      {"a dotted capital I", "\u0130stanbul.mkv", "istanbul.tr.srt", "tr"},
      {"another letter, not its case", "Amélie.mkv", "Amelie.de.srt", nullptr},
      {"bytes that are not UTF-8", "caf\xE9.mkv", "CAF\xE9.en.srt", "en"},
      {"bytes that are not UTF-8 are not lowered", "caf\xE9.mkv", "caf\xC9.en.srt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    const std::string video = Video("m-v", lib_ + "/A/" + c.video);
    const std::string sub = File(lib_ + "/A/" + c.subtitle);
    const auto taken = [&](const std::string& videoPath, const std::string& subPath) {
      std::map<std::string, std::vector<std::string>> want;
      if (c.title) want[videoPath] = {subPath};
      return want;
    };
    EXPECT_NO_THROW(Refresh("m-v"));
    EXPECT_EQ(Rows(), taken(video, sub)) << "in a scan";
    if (c.title) {
      EXPECT_EQ(Text("SELECT title FROM media_stream WHERE filepath = ?", {Value(sub)}), c.title);
    }

    // The video and then its subtitle file moved to another folder.
    const std::string movedVideo = lib_ + "/B/" + c.video, movedSub = lib_ + "/B/" + c.subtitle;
    EXPECT_NO_THROW(Move(video, movedVideo));
    EXPECT_NO_THROW(Move(sub, movedSub));
    EXPECT_EQ(Rows(), taken(movedVideo, movedSub)) << "after a move";
    if (c.title) {
      EXPECT_EQ(Text("SELECT title FROM media_stream WHERE filepath = ?", {Value(movedSub)}), c.title);
    }
    EXPECT_NO_THROW(Refresh("m-v"));
    EXPECT_EQ(Rows(), taken(movedVideo, movedSub)) << "in a scan after the move";
  }
}

// Rows that do not follow the rule (left by an older version, or by changes
// made while nothing watched) are put right by the scan's refresh, even right
// after another refresh marked the media.
TEST_F(SubtitleRematchTest, AScanCorrectsRowsTheRuleDoesNotGive) {
  const std::string s = lib_ + "/S/";
  Video("m-a", s + "A.mkv");
  Video("m-b", s + "B.mkv");
  File(s + "A.en.srt");
  File(s + "B.srt");
  const std::string away = File(lib_ + "/T/B.srt");
  subtitle::Refresh("m-a", lib_ + "/S", "A.mkv");  // marks it
  subtitle::Refresh("m-b", lib_ + "/S", "B.mkv");
  // The other video's file, and a file of another folder.
  const auto wrong = [&](const std::string& guid, const std::string& media, const std::string& path) {
    Exec(
        "INSERT INTO media_stream (guid, media_guid, codec_type, codec_name, filepath, origin_filename, is_external, "
        "ext1) VALUES (?, ?, 'subtitle', 'subrip', ?, ?, 1, 1)",
        {Value(guid), Value(media), Value(path), Value(std::string(util::Base(path)))});
  };
  wrong("w1", "m-a", s + "B.srt");
  wrong("w2", "m-b", away);
  Exec("DELETE FROM media_stream WHERE media_guid = 'm-b' AND filepath = ?", {Value(s + "B.srt")});

  Refresh("m-a");
  Refresh("m-b");
  EXPECT_EQ(Rows(), (std::map<std::string, std::vector<std::string>>{{s + "A.mkv", {s + "A.en.srt"}},
                                                                     {s + "B.mkv", {s + "B.srt"}}}));
}

// Uploaded and fetched files, marked files, extracted copies, embedded
// streams and converted copies are never matched again or dropped, whatever
// moves and however often the scan looks.
TEST_F(SubtitleRematchTest, RowsTheRuleDoesNotGovernAreLeftAlone) {
  const std::string s = lib_ + "/S/";
  Video("m-a", s + "A.mkv");
  Video("m-b", s + "B.mkv");
  File(s + "A.srt");
  const std::string uploaded = File(meta_ + "/subtitle/ab/cd/upload.srt");
  const std::string extracted = File(meta_ + "/subtitle/cd/02/m-a.2.internal.eng.ass");
  const std::string marked = File(s + "B.notes.ass");  // B's name takes it; a user gave it to A
  const std::string converted = File(subtitle::ConvertedSubtitleDir("m-a") + "/x.1.2.vtt");
  const auto row = [&](const std::string& guid, const std::string& path, const std::string& origin, int external) {
    Exec(
        "INSERT INTO media_stream (guid, media_guid, codec_type, codec_name, filepath, origin_filename, is_external, "
        "ext1) VALUES (?, 'm-a', 'subtitle', 'subrip', ?, ?, ?, 1)",
        {Value(guid), Value(path), Value(origin), Value(std::int64_t{external})});
  };
  row("uploaded", uploaded, "upload", 1);
  row("fetched", File(meta_ + "/subtitle/ef/01/fetched.srt"), "Film.2019.zh.srt", 1);
  row("marked", marked, "b.notes", 1);
  row("extracted", extracted, "m-a.2.internal.eng.ass", 0);
  row("embedded", "", "", 0);
  const auto kept = [&] {
    std::vector<std::string> out;
    for (const auto& r : Query("SELECT guid FROM media_stream WHERE media_guid = 'm-a' AND guid IN "
                               "('uploaded', 'fetched', 'marked', 'extracted', 'embedded') ORDER BY guid")
                             .rows)
      out.push_back(db::AsText(r.front()));
    return out;
  };
  const std::vector<std::string> all{"embedded", "extracted", "fetched", "marked", "uploaded"};

  Refresh("m-a");
  Refresh("m-b");
  EXPECT_EQ(kept(), all);
  Move(s + "A.mkv", s + "C.mkv");
  Move(s + "A.srt", s + "B.srt");
  Move(s + "B.mkv", lib_ + "/T/B.mkv");
  Refresh("m-a");
  Refresh("m-b");
  EXPECT_EQ(kept(), all);
  EXPECT_TRUE(fs::exists(converted));
  EXPECT_EQ(Count("SELECT count(*) FROM media_stream WHERE filepath = ?", converted), 0);
}

// The scan's look at files whose names changed while nobody watched, with
// the catalogue's own removers: titles whose files traded or rotated names.
class PairingTest : public RemovalTest {
 protected:
  void SetUp() override {
    RemovalTest::SetUp();
    config_ = {.Guid = "lib", .Path = lib_ + "/"};
  }

  static checker::Removers Removers() {
    return {.DelItem = [](const std::string& guid) { return cleaner::DelItem(guid); },
            .DeleteItem = [](const std::string& guid, bool, bool) { return cleaner::mediaSvc::DeleteItem(guid, 0, 0); },
            .DropMediaAt = DropHeld,
            .RemoveItem = RemoveItem,
            .MoveOver = MoveHeld,
            .SwapFiles = SwapHeld,
            .DropDisplaced = DropKept};
  }
  // A file of `size` bytes of `fill`, and the hash the scan reads of it.
  std::string Bytes(const std::string& path, std::size_t size, char fill) {
    File(path, std::string(size, fill));
    const auto hashed = util::File::Default()->GetFileHashInLimit(path);
    EXPECT_TRUE(hashed.has_value()) << path;
    return hashed ? hashed->hash : std::string();
  }
  // An item of the library with a media row for the file at `path` as the
  // scan last judged it.
  void Title(const std::string& item, const itemtype::ItemType& type, const std::string& media,
             const std::string& path) {
    AddItem({.Guid = item, .Type = type, .Title = item, .Path = path}, "lib");
    const auto info = util::StatFile(path);
    ASSERT_TRUE(info.has_value());
    const auto mod = std::chrono::duration_cast<std::chrono::milliseconds>(info->modTime.time_since_epoch()).count();
    Exec(
        "INSERT INTO item_media (guid, item_guid, path, dir, type, size, mod_time, file_hash) "
        "VALUES (?, ?, ?, ?, 1, ?, ?, ?)",
        {Value(media), Value(item), Value(path), Value(storage::DirOfPath(path)), Value(info->size), Value(mod),
         Value(util::File::Default()->GetFileHashInLimit(path)->hash)});
  }
  // The library as it was set up: its files and catalogue rows gone.
  void Fresh() {
    for (db::Sql sql : {db::Sql("DELETE FROM item WHERE guid != 'lib'"), db::Sql("DELETE FROM item_media"),
                        db::Sql("DELETE FROM kept_media"), db::Sql("DELETE FROM media_stream"),
                        db::Sql("DELETE FROM item_user_play")})
      Exec(sql);
    fs::remove_all(lib_);
  }
  // A fresh library of films i0..i2 (rows m0..m2, m1 with a subtitle) at
  // `paths` F0..F2 with their bytes' `hashes`, rotated on disk: F0's bytes
  // at F1, F1's at F2, F2's at F0.
  void RotateThreeFilms(std::vector<std::string>& paths, std::vector<std::string>& hashes) {
    Fresh();
    for (int i = 0; i < 3; ++i) {
      paths.push_back(lib_ + "/F" + std::to_string(i) + ".mkv");
      hashes.push_back(Bytes(paths.back(), 70000 + 1000 * i, static_cast<char>('a' + i)));
      Title("i" + std::to_string(i), itemtype::Movie, "m" + std::to_string(i), paths.back());
    }
    Subtitle("s1", "m1", lib_ + "/F1.ass", 1, 0);
    const std::string through = lib_ + "/t.mkv";
    fs::rename(paths[2], through);
    fs::rename(paths[1], paths[2]);
    fs::rename(paths[0], paths[1]);
    fs::rename(through, paths[0]);
  }
  // The scan's look at `path` (true: not scraped).
  bool Look(const std::string& path) { return checker::beforeScrap::NeedSkip(Removers(), {}, config_, path); }
  std::string PathOf(const std::string& media) {
    return Text("SELECT path FROM item_media WHERE guid = ?", {Value(media)});
  }
  std::string HashAt(const std::string& path) { return util::File::Default()->GetFileHashInLimit(path)->hash; }
  // a -> t, b -> a, t -> b on disk.
  void SwapOnDisk(const std::string& a, const std::string& b) {
    const std::string through = lib_ + "/t.mkv";
    fs::rename(a, through);
    fs::rename(b, a);
    fs::rename(through, b);
  }

  common::MediaDBConfig config_;
  common::testing::TestScanState scan_;
};

// A film (its subtitle beside it) and a plain video in two folders traded
// names, and the scan's look at one name is overtaken, between its read of
// the row at that name and the re-read of that row, by the whole look at the
// other name or by the moves the folder monitor applies (which take no
// pairing lock): no row is dropped, no item removed, each row ends at its
// bytes, and the film's subtitle row at its new folder.
TEST_F(PairingTest, ASwapOvertakingALookBetweenItsReadsLosesNothing) {
  enum class Overtaking { OtherLook, MonitorMoves, StoredPathMoves };
  struct Case {
    const char* name;
    bool filmFirst;  // the look overtaken is at the film's old name
    Overtaking by;
  };
  const Case cases[] = {
      {"the look at the film's old name overtaken by the other look", true, Overtaking::OtherLook},
      {"the look at the plain video's old name overtaken by the other look", false, Overtaking::OtherLook},
      {"a look overtaken by the monitor's moves", true, Overtaking::MonitorMoves},
      {"a look overtaken by stored paths moved directly", false, Overtaking::StoredPathMoves},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM item WHERE guid != 'lib'");
    Exec("DELETE FROM item_media");
    Exec("DELETE FROM media_stream");
    fs::remove_all(lib_);
    const std::string film = lib_ + "/a/One.mkv", plain = lib_ + "/b/One.mkv";
    const std::string filmHash = Bytes(film, 70000, 'f'), plainHash = Bytes(plain, 80000, 'p');
    const std::string subtitle = File(lib_ + "/a/One.srt", "1\n");
    Title("film", itemtype::Movie, "mf", film);
    Title("plain", itemtype::Video, "mp", plain);
    Subtitle("s1", "mf", subtitle, 1, 0);

    SwapOnDisk(film, plain);
    fs::rename(subtitle, lib_ + "/b/One.srt");
    const std::string first = c.filmFirst ? film : plain, other = c.filmFirst ? plain : film;
    bool overtaken = false;
    scan_.betweenReads.Set([&](const std::string& path) {
      if (path != first || std::exchange(overtaken, true)) return;
      switch (c.by) {
        case Overtaking::OtherLook:
          EXPECT_TRUE(Look(other));
          break;
        case Overtaking::MonitorMoves:
          changeFileDir(film, lib_ + "/t.mkv");
          changeFileDir(plain, film);
          changeFileDir(lib_ + "/t.mkv", plain);
          changeFileDir(subtitle, lib_ + "/b/One.srt");
          break;
        case Overtaking::StoredPathMoves:
          for (const auto& [from, to] :
               {std::pair{film, lib_ + "/t.mkv"}, std::pair{plain, film}, std::pair{lib_ + "/t.mkv", plain}})
            ASSERT_TRUE(storage::MoveStoredPaths(from, to, false).has_value());
          break;
      }
    });
    EXPECT_TRUE(Look(first));
    EXPECT_TRUE(overtaken);
    scan_.betweenReads.Set({});
    EXPECT_TRUE(Look(other));

    EXPECT_EQ(Scalar("SELECT count(*) FROM item_media"), 2);
    EXPECT_TRUE(ItemExists("film"));
    EXPECT_TRUE(ItemExists("plain"));
    EXPECT_EQ(PathOf("mf"), plain);
    EXPECT_EQ(PathOf("mp"), film);
    EXPECT_EQ(HashAt(plain), filmHash);
    EXPECT_EQ(HashAt(film), plainHash);
    if (c.by != Overtaking::StoredPathMoves) {
      EXPECT_EQ(Text("SELECT group_concat(filepath) FROM media_stream WHERE media_guid = 'mf'"), lib_ + "/b/One.srt");
    }
  }
}

// Three or four files rotated names while nobody watched (each to the next
// one's name), then a scan looks at them in any order: a row displaced by
// another's content waits for its own, so every row ends at its bytes and
// no item is removed; nothing is left waiting once the scan ended.
TEST_F(PairingTest, RotatedNamesEachKeepTheirTitleWhateverTheScansOrder) {
  struct Case {
    const char* name;
    int files;
    std::vector<int> order;  // the files looked at, by index
  };
  const Case cases[] = {
      {"three, from the first", 3, {0, 1, 2}}, {"three, from the second", 3, {1, 2, 0}},
      {"three, backwards", 3, {2, 1, 0}},      {"four, in order", 4, {0, 1, 2, 3}},
      {"four, backwards", 4, {3, 2, 1, 0}},    {"four, interleaved", 4, {0, 2, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM item WHERE guid != 'lib'");
    Exec("DELETE FROM item_media");
    fs::remove_all(lib_);
    std::vector<std::string> paths, hashes, guids;
    for (int i = 0; i < c.files; ++i) {
      paths.push_back(lib_ + "/F" + std::to_string(i) + ".mkv");
      hashes.push_back(Bytes(paths.back(), 70000 + 1000 * i, static_cast<char>('a' + i)));
      guids.push_back("m" + std::to_string(i));
      Title("i" + std::to_string(i), i == 0 ? itemtype::Video : itemtype::Movie, guids.back(), paths.back());
    }
    // Each file's bytes take the next name.
    const std::string through = lib_ + "/t.mkv";
    fs::rename(paths.back(), through);
    for (int i = c.files - 1; i > 0; --i) fs::rename(paths[i - 1], paths[i]);
    fs::rename(through, paths.front());

    checker::pairing::ScanBegins("lib");
    {
      const checker::pairing::ScanScope scan("lib", {});
      for (const int i : c.order) EXPECT_TRUE(Look(paths[i])) << paths[i];
    }
    checker::pairing::ScanEnds("lib");
    EXPECT_EQ(Scalar("SELECT count(*) FROM item_media"), c.files);
    for (int i = 0; i < c.files; ++i) {
      EXPECT_TRUE(ItemExists("i" + std::to_string(i)));
      EXPECT_EQ(PathOf(guids[i]), paths[(i + 1) % c.files]);
      EXPECT_EQ(HashAt(paths[(i + 1) % c.files]), hashes[i]);
    }
  }
}

// Three files rotated names, and a second scrape worker looks at a name the
// first one's pairing vacated between that move's commit and the rest of its
// step: it finds no row there, takes the name as vacated (not as a new file)
// and waits for the pairing's locks, so every title ends at its bytes.
TEST_F(PairingTest, ANameVacatedByAPairingIsKnownVacatedFromItsCommit) {
  std::vector<std::string> paths, hashes;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(lib_ + "/R" + std::to_string(i) + ".mkv");
    hashes.push_back(Bytes(paths.back(), 70000 + 1000 * i, static_cast<char>('a' + i)));
    Title("i" + std::to_string(i), i == 2 ? itemtype::Movie : itemtype::Video, "m" + std::to_string(i), paths.back());
  }
  const std::string through = lib_ + "/t.mkv";
  fs::rename(paths[2], through);
  fs::rename(paths[1], paths[2]);
  fs::rename(paths[0], paths[1]);
  fs::rename(through, paths[0]);

  checker::pairing::ScanBegins("lib");
  std::atomic<bool> secondDone{false};
  std::optional<bool> secondSkips;
  std::jthread second;
  bool met = false;
  scan_.afterPairedMove.Set([&](const std::string& from) {
    if (from != paths[0] || std::exchange(met, true)) return;
    second = std::jthread([&] {
      const checker::pairing::ScanScope scan("lib", {});
      secondSkips = Look(paths[0]);
      secondDone = true;
    });
    // Until the second look is done, or waits for the pairing's lock on the
    // vacated name, which this step holds.
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return secondDone || keylock::Default().HolderCount("replaced_lib_path_" + paths[0]) > 1; }));
  });
  {
    const checker::pairing::ScanScope scan("lib", {});
    EXPECT_TRUE(Look(paths[1]));
  }
  EXPECT_TRUE(met);
  second.join();
  scan_.afterPairedMove.Set({});
  EXPECT_EQ(secondSkips, std::optional<bool>(true)) << "a vacated name is no new file";
  {
    const checker::pairing::ScanScope scan("lib", {});
    EXPECT_TRUE(Look(paths[2]));
  }
  checker::pairing::ScanEnds("lib");

  EXPECT_EQ(Scalar("SELECT count(*) FROM item_media"), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ItemExists("i" + std::to_string(i)));
    EXPECT_EQ(PathOf("m" + std::to_string(i)), paths[(i + 1) % 3]);
    EXPECT_EQ(HashAt(paths[(i + 1) % 3]), hashes[i]);
  }
}

// A displaced row that its scan never pairs goes at the scan's end, with
// its item; outside a scan it goes at once; a stopped scan leaves it to the
// library's next scan. Here a film's bytes moved over another film's file
// while new bytes took the first one's old name, and the scan meets the
// overwritten name first.
TEST_F(PairingTest, ADisplacedRowNeverPairedGoesAtTheScansEndOrAtOnceOutsideAScan) {
  enum class Where { InScan, InStoppedScan, OutsideAScan };
  for (const Where mode : {Where::InScan, Where::InStoppedScan, Where::OutsideAScan}) {
    const bool inScan = mode != Where::OutsideAScan;
    SCOPED_TRACE(mode == Where::InScan          ? "in a scan"
                 : mode == Where::InStoppedScan ? "in a stopped scan"
                                                : "outside a scan");
    Fresh();
    const std::string kept = lib_ + "/A.mkv", overwritten = lib_ + "/B.mkv";
    const std::string keptHash = Bytes(kept, 70000, 'a');
    Bytes(overwritten, 71000, 'b');
    Title("ia", itemtype::Movie, "ma", kept);
    Title("ib", itemtype::Movie, "mb", overwritten);
    fs::rename(kept, overwritten);
    Bytes(kept, 72000, 'n');

    std::stop_source stop;
    if (mode == Where::InStoppedScan) stop.request_stop();
    std::optional<checker::pairing::ScanScope> scan;
    if (inScan) {
      checker::pairing::ScanBegins("lib");
      scan.emplace("lib", stop.get_token());
    }
    EXPECT_TRUE(Look(overwritten));
    EXPECT_EQ(PathOf("ma"), overwritten);
    EXPECT_EQ(Scalar("SELECT count(*) FROM item_media WHERE guid = 'mb'"), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM kept_media WHERE guid = 'mb'"), inScan ? 1 : 0);
    EXPECT_EQ(ItemExists("ib"), inScan);
    if (inScan) {
      EXPECT_TRUE(storage::GetMediaListByItem("ib").empty()) << "a kept row is listed nowhere";
      EXPECT_EQ(Text("SELECT path FROM item WHERE guid = 'ib'"), overwritten) << "its item stands as it did";
      EXPECT_FALSE(Look(kept)) << "new bytes at a name whose row moved away are a new file";
    }
    if (scan) {
      scan.reset();
      const bool stopped = mode == Where::InStoppedScan;
      checker::pairing::ScanEnds("lib", !stopped);
      if (stopped) {
        EXPECT_EQ(Scalar("SELECT count(*) FROM kept_media WHERE guid = 'mb'"), 1) << "left to the next scan";
        EXPECT_TRUE(ItemExists("ib"));
        checker::pairing::ScanBegins("lib");
        checker::pairing::ScanEnds("lib");
      }
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM kept_media WHERE guid = 'mb'"), 0);
    EXPECT_FALSE(ItemExists("ib"));
    EXPECT_TRUE(ItemExists("ia"));
    EXPECT_EQ(HashAt(overwritten), keptHash);
  }
}

// Three films rotated names while nobody watched, and a scan that met only
// the second name kept that name's row and did not complete (stopped, or
// its end lost with the process): the row waits, listed nowhere, its item
// as it stood. The library's next scan takes it over: it follows its
// content when that scan meets it (the name the first scan vacated looked
// at as vacated), and goes with its stream and its emptied item when the
// content is gone.
TEST_F(PairingTest, AKeptRowOutlivesAScanThatDidNotCompleteAndTheNextScanSettlesIt) {
  for (const bool contentLeft : {true, false}) {
    SCOPED_TRACE(contentLeft ? "its content met by the next scan" : "its content gone");
    std::vector<std::string> paths, hashes;
    RotateThreeFilms(paths, hashes);

    checker::pairing::ScanBegins("lib");
    {
      const checker::pairing::ScanScope scan("lib", {});
      EXPECT_TRUE(Look(paths[1]));
    }
    checker::pairing::ScanEnds("lib", false);
    EXPECT_EQ(PathOf("m0"), paths[1]);
    EXPECT_EQ(Scalar("SELECT count(*) FROM kept_media WHERE guid = 'm1'"), 1) << "left to the next scan";
    EXPECT_TRUE(storage::GetMediaListByItem("i1").empty());
    EXPECT_FALSE(storage::GetItemMediaByGuid("m1").has_value());
    EXPECT_EQ(Text("SELECT path FROM item WHERE guid = 'i1'"), paths[1]);

    if (!contentLeft) fs::remove(paths[2]);
    checker::pairing::ScanBegins("lib");
    {
      const checker::pairing::ScanScope scan("lib", {});
      if (contentLeft) {
        EXPECT_TRUE(Look(paths[2]));
      }
      EXPECT_TRUE(Look(paths[0])) << "a name the unfinished scan vacated";
    }
    checker::pairing::ScanEnds("lib");
    EXPECT_EQ(Scalar("SELECT count(*) FROM kept_media"), 0);
    EXPECT_TRUE(ItemExists("i0"));
    EXPECT_TRUE(ItemExists("i2"));
    EXPECT_EQ(PathOf("m2"), paths[0]);
    EXPECT_EQ(HashAt(paths[0]), hashes[2]);
    EXPECT_EQ(ItemExists("i1"), contentLeft);
    EXPECT_EQ(Scalar("SELECT count(*) FROM media_stream WHERE media_guid = 'm1'"), contentLeft ? 1 : 0);
    if (contentLeft) {
      EXPECT_EQ(PathOf("m1"), paths[2]);
      EXPECT_EQ(Text("SELECT path FROM item WHERE guid = 'i1'"), paths[2]);
    }
  }
}

// The same rotation, and the process that ran the scan ended while the row
// waited: the scan's state in memory went with it (its owner destroyed
// without the scan's end), a new one is built as at start-up. Nothing lists
// the row in between; the library's next scan takes it over: it follows its
// content when met, else goes with its subtitle, streams and emptied item.
TEST_F(PairingTest, AKeptRowOutlivesTheProcessThatKeptItAndTheNextScanSettlesIt) {
  for (const bool contentLeft : {true, false}) {
    SCOPED_TRACE(contentLeft ? "its content met by the next scan" : "its content gone");
    std::vector<std::string> paths, hashes;
    RotateThreeFilms(paths, hashes);

    // Built as at start-up: the scan's begin names how kept rows go.
    std::optional<common::BoundScanState> process;
    process.emplace();
    checker::pairing::ScanBegins("lib", DropKept);
    {
      const checker::pairing::ScanScope scan("lib", {});
      EXPECT_TRUE(Look(paths[1]));
    }
    process.reset();
    ASSERT_EQ(Scalar("SELECT count(*) FROM kept_media WHERE guid = 'm1'"), 1);
    EXPECT_TRUE(storage::GetMediaListByItem("i1").empty());
    EXPECT_FALSE(storage::GetItemMediaByGuid("m1").has_value());
    EXPECT_EQ(storage::CountByItemGuid("i1").value_or(-1), 0) << "counted for no user";
    EXPECT_TRUE(storage::GetMediaStreamByItemGuidAndType("i1", {"video", "subtitle"}).empty());
    EXPECT_EQ(Text("SELECT path FROM item WHERE guid = 'i1'"), paths[1]) << "its item stands as it did";

    if (!contentLeft) fs::remove(paths[2]);
    process.emplace();
    checker::pairing::ScanBegins("lib", DropKept);
    {
      const checker::pairing::ScanScope scan("lib", {});
      if (contentLeft) {
        EXPECT_TRUE(Look(paths[2]));
      }
      EXPECT_TRUE(Look(paths[0])) << "a name the ended process vacated";
    }
    checker::pairing::ScanEnds("lib");
    process.reset();
    EXPECT_EQ(Scalar("SELECT count(*) FROM kept_media"), 0);
    EXPECT_EQ(PathOf("m0"), paths[1]);
    EXPECT_EQ(PathOf("m2"), paths[0]);
    EXPECT_EQ(HashAt(paths[0]), hashes[2]);
    EXPECT_TRUE(ItemExists("i0"));
    EXPECT_TRUE(ItemExists("i2"));
    EXPECT_EQ(ItemExists("i1"), contentLeft);
    EXPECT_EQ(Scalar("SELECT count(*) FROM media_stream WHERE media_guid = 'm1'"), contentLeft ? 1 : 0);
    if (contentLeft) {
      EXPECT_EQ(PathOf("m1"), paths[2]);
      EXPECT_EQ(HashAt(paths[2]), hashes[1]);
    }
  }
}

// `mv X Y` over a known file while new bytes took X's name, both films or
// both plain videos, the scan meeting either name first: X's row is kept
// (not dropped) when X is met first, so that Y's look finds it by its hash;
// X's title keeps its item and marks at Y, Y's overwritten title goes at the
// scan's end, and X's new bytes are to be scraped. A file copied over in
// place (nothing moved) keeps its item once its new bytes joined it.
TEST_F(PairingTest, AMoveOverAKnownFileWhileNewBytesTakeItsNameKeepsTheMovedTitle) {
  struct Case {
    const char* what;
    const itemtype::ItemType* type;
    bool xFirst;
  };
  const Case cases[] = {{"films, X first", &itemtype::Movie, true},
                        {"films, Y first", &itemtype::Movie, false},
                        {"plain videos, X first", &itemtype::Video, true},
                        {"plain videos, Y first", &itemtype::Video, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    const std::string x = lib_ + "/X.mkv", y = lib_ + "/Y.mkv";
    const std::string xHash = Bytes(x, 70000, 'x');
    Bytes(y, 71000, 'y');
    Title("ix", *c.type, "mx", x);
    Title("iy", *c.type, "my", y);
    Play("u", "ix", 600, 1);
    fs::rename(x, y);
    Bytes(x, 72000, 'n');

    checker::pairing::ScanBegins("lib");
    {
      const checker::pairing::ScanScope scan("lib", {});
      if (c.xFirst) {
        EXPECT_FALSE(Look(x)) << "new bytes, to be scraped";
        EXPECT_TRUE(Look(y));
      } else {
        EXPECT_TRUE(Look(y));
        EXPECT_FALSE(Look(x)) << "new bytes, to be scraped";
      }
    }
    checker::pairing::ScanEnds("lib");
    EXPECT_EQ(PathOf("mx"), y);
    EXPECT_EQ(HashAt(y), xHash);
    EXPECT_TRUE(ItemExists("ix"));
    EXPECT_EQ(Count("SELECT count(*) FROM item_user_play WHERE item_guid = ?", "ix"), 1) << "its marks stay";
    EXPECT_FALSE(ItemExists("iy")) << "the overwritten title";
    EXPECT_EQ(Scalar("SELECT count(*) FROM kept_media"), 0);
  }

  // Copied over in place: the new bytes join the item (as the builder does
  // for a plain video replaced by a plain video) before the scan ends.
  Fresh();
  const std::string x = lib_ + "/X.mkv";
  Bytes(x, 70000, 'x');
  Title("ix", itemtype::Video, "mx", x);
  Bytes(x, 72000, 'n');
  checker::pairing::ScanBegins("lib");
  {
    const checker::pairing::ScanScope scan("lib", {});
    std::optional<checker::beforeScrap::Replaced> replaced;
    EXPECT_FALSE(checker::beforeScrap::NeedSkip(Removers(), {}, config_, x, &replaced));
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->ItemGuid, "ix");
    EXPECT_FALSE(storage::GetItemMediaByGuid("mx").has_value()) << "kept, not paired away";
    Exec("INSERT INTO item_media (guid, item_guid, path, dir, type) VALUES ('mn', 'ix', ?, ?, 1)",
         {Value(x), Value(storage::DirOfPath(x))});
    checker::beforeScrap::SettleReplaced(Removers(), {}, *replaced, "ix", "mn");
  }
  checker::pairing::ScanEnds("lib");
  EXPECT_TRUE(ItemExists("ix"));
  EXPECT_EQ(PathOf("mn"), x);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_media WHERE guid = 'mx'"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM kept_media"), 0);
}

}  // namespace
}  // namespace zelk::removal
