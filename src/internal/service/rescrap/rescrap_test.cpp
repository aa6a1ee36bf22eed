// Rescrapes against the metadata stand-in and a real catalogue: users' play
// records survive, a failing service leaves the catalogue as it was, and the
// scan's season rescrape turns plain videos into episodes through the task.
#include "internal/service/rescrap/rescrap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/cache/mdb/mdb.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/checker/checker.h"
#include "internal/service/cleaner/cleaner.h"
#include "internal/service/movie/builder_fixture.h"
#include "internal/service/scan_1_map.h"
#include "internal/service/scan_7_scrape.h"
#include "internal/service/stream/stream.h"
#include "internal/service/video/thumb.h"
#include "internal/storage/item_library.h"
#include "support/eventually.h"

namespace zelk::rescrap {
namespace {

using db::Value;
using Strings = std::vector<std::string>;

class RescrapTest : public movie::testing::LibraryTest {
 protected:
  // The shared catalogue, whose show also has a special: season 0 with its
  // episode 1, the file "Harbour.Lights.S00E01.mkv".
  static void SetUpTestSuite() {
    const std::filesystem::path shared =
        std::filesystem::path(ZELK_STANDIN_PATH).parent_path() / "catalogue" / "metadata.json";
    auto catalogue = nlohmann::json::parse(std::ifstream(shared));
    for (auto& show : catalogue["shows"]) {
      if (show["zelk_id"] != "t-100") continue;
      auto season = show["season_records"][0];
      season["season_number"] = 0;
      season["name"] = "Specials";
      season["episode_count"] = 1;
      season["episodes"] = nlohmann::json::array();
      show["season_records"].push_back(season);
      auto special = show["episode_records"][0];
      special["season_number"] = 0;
      special["episode_number"] = 1;
      special["name"] = "Before the Light";
      special["zelk_id"] = "e-0-1";
      special["tmdb_id"] = 63100;
      special["episode_imdb_id"] = "tt1668700";
      show["episode_records"].push_back(special);
    }
    catalogue["files"]["Harbour.Lights.S00E01.mkv"] = {{"show", "t-100"}, {"season", 0}, {"episode", 1}};
    standin_ = new zelk::testing::Standin(nlohmann::json{
        {"metadata",
         {{"salt", clouditem::testing::kSalt}, {"key", clouditem::testing::kItemKey}, {"catalogue", catalogue}}}});
    std::ifstream(standin_->Root() + "/metadata.port") >> port_;
  }

  void SetUp() override {
    LibraryTest::SetUp();
    // The library record is cached process-wide: one of an earlier test
    // would name that test's folders.
    mdbcache::Single::ClearCache("lib1");
    rescrapes_.emplace(nullptr);
    libraryItem_ = {.Guid = "lib1", .Type = itemtype::MediaDB, .Lan = "en", .Path = library_.Path};
    libraries_.Replace(service::BuildMediaDBMap({{&libraryItem_, nullptr}}));
  }
  void TearDown() override {
    mdbcache::Single::ClearCache("lib1");
    seasons_.reset();
    rescrapes_.reset();
    LibraryTest::TearDown();
  }

  void Full(const std::string& path) { Full(path, library_); }
  void Full(const std::string& path, const model::MediaDBConfig& library) {
    service::enter::Full(path, false, library,
                         {.seasons = seasons_.get(),
                          .removers = {.DelItem = [](const std::string& guid) { return cleaner::DelItem(guid); },
                                       .DeleteItem =
                                           [](const std::string& guid, bool files, bool black) {
                                             return cleaner::mediaSvc::DeleteItem(guid, files ? 1 : 0, black ? 1 : 0);
                                           },
                                       .DropMediaAt = {},
                                       .RemoveItem = {}},
                          // No stream prober or subtitle finder here.
                          .env = {.webDavMountPoint = {},
                                  .submitProbe = [](const stream::QueryTaskReq&) {},
                                  .refreshSubtitles = [](const std::string&, const std::string&, const std::string&) {},
                                  .buildVideo = {}}});
  }
  // Scraped while the service answers nothing: a plain video.
  std::string PlainVideo(const std::string& rel) {
    standin_->SetFaults({{"metadata:/search/item", {{"status", 500}}}});
    const std::string path = Put(rel);
    Full(path);
    standin_->SetFaults(nlohmann::json::object());
    EXPECT_EQ(TypeOf(ItemOf(path)), "Video") << rel;
    return path;
  }
  std::string ItemOf(const std::string& path) {
    return Text("SELECT item_guid FROM item_media WHERE path = ?", {Value(path)});
  }
  std::string TypeOf(const std::string& item) { return Text("SELECT type FROM item WHERE guid = ?", {Value(item)}); }
  void Play(const std::string& item, const std::string& user, std::int64_t ts, int watched) {
    Exec("INSERT INTO item_user_play (item_guid, user_guid, ts, watched, update_time) VALUES (?, ?, ?, ?, ?)",
         {Value(item), Value(user), Value(ts), Value(std::int64_t{watched}), Value(ts)});
  }
  // "user ts watched" of the item's play records, by user.
  Strings Plays(const std::string& item) {
    return Column(
        "SELECT user_guid || ' ' || ts || ' ' || watched FROM item_user_play WHERE item_guid = ? "
        "ORDER BY user_guid",
        {Value(item)});
  }
  // Everything a rescrape may touch, as text.
  Strings Snapshot() {
    Strings out = Column(
        "SELECT 'item ' || guid || ' ' || type || ' ' || ifnull(title, '') || ' ' || ifnull(parent_guid, '') || ' ' "
        "|| ifnull(zelk_id, '') || ' ' || season_number || ' ' || episode_number FROM item ORDER BY guid");
    for (auto& s : Column("SELECT 'tag ' || item_guid || ' ' || ifnull(tag, '') || ' ' || ifnull(type, '') FROM "
                          "item_tag ORDER BY 1"))
      out.push_back(s);
    for (auto& s : Column("SELECT 'credit ' || item_guid || ' ' || person_guid FROM item_person ORDER BY 1"))
      out.push_back(s);
    for (auto& s :
         Column("SELECT 'play ' || item_guid || ' ' || user_guid || ' ' || ts FROM item_user_play ORDER BY 1"))
      out.push_back(s);
    for (auto& s : Column("SELECT 'media ' || guid || ' ' || item_guid FROM item_media ORDER BY 1")) out.push_back(s);
    return out;
  }
  Status RunAndWait(const model::ReScrapReq& req) { return RescrapAndWait(req); }
  // Every column of the item's row, by name ("<null>" for NULL).
  std::map<std::string, std::string> RowOf(const std::string& item) {
    const auto rows = Query("SELECT * FROM item WHERE guid = ?", {Value(item)});
    std::map<std::string, std::string> out;
    if (rows.rows.empty()) return out;
    for (std::size_t i = 0; i < rows.columns.size(); ++i) {
      const auto& v = rows.rows.front()[i];
      out[rows.columns[i]] = std::holds_alternative<std::monostate>(v) ? "<null>" : db::AsText(v);
    }
    return out;
  }

  storage::Item libraryItem_;
  // The library map the rescrapes read, as the service layer binds its own.
  service::MediaMap libraries_;
  service::MediaMapBinding librariesBound_ = service::BindMediaMap(libraries_);
  std::optional<BoundManager> rescrapes_;
  // The season rescrape the scrapes hand their episodes to; none unless a
  // test asks for one.
  std::unique_ptr<service::autoscrap::SeasonRescrape> seasons_;
};

TEST_F(RescrapTest, KeepsEveryUsersProgressAndWatchedState) {
  struct Case {
    const char* name;
    const char* rel;
    model::ReScrapReq req;
    const char* type;  // after the rescrape
  };
  const std::vector<Case> cases = {
      {"plain video to episode",
       "Harbour Lights/Season 1/Harbour.Lights.S01E02.mkv",
       {.Source = "zelk_id", .SourceId = "t-100", .Type = "Episode", .SeasonNumber = 1, .EpisodeNumber = 2},
       "Episode"},
      {"plain video to movie",
       "films/The.Lattice.1999.1080p.mkv",
       {.Source = "zelk_id", .SourceId = "m-603", .Type = "Movie"},
       "Movie"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PlainVideo(c.rel);
    const std::string before = ItemOf(path);
    Play(before, "u1", 1200, 0);
    Play(before, "u2", 5400, 1);
    auto req = c.req;
    req.ItemGuid = before;
    ASSERT_TRUE(RunAndWait(req));
    const std::string after = ItemOf(path);
    EXPECT_EQ(TypeOf(after), c.type);
    EXPECT_EQ(Plays(after), (Strings{"u1 1200 0", "u2 5400 1"}));
    EXPECT_FALSE(Manager()->IsRunning("lib1")) << "a finished rescrape leaves the list";
  }
}

// A film's poster frame stays its poster through a rescrape to a title
// without a poster, until a title with one replaces it; a picture of the
// former identity does not stay.
TEST_F(RescrapTest, PosterFrameStaysUntilAPictureReplacesIt) {
  struct Case {
    const char* name;
    const char* rel;
    bool frame;  // the poster before is the file's poster frame, else artwork
    const char* sourceId;
    const char* want;  // the poster after: "frame", "" or "new"
  } cases[] = {
      {"frame, title without a poster", "films/a/Paper.Kites.mkv", true, "m-606", "frame"},
      {"frame, title with a poster", "films/b/The.Lattice.1999.1080p.mkv", true, "m-603", "new"},
      {"artwork, title without a poster", "films/c/Glass.Tide.mkv", false, "m-607", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string item = ItemOf(PlainVideo(c.rel));
    const std::string frame = video::PosterFrameRelativePath(item);
    const std::string before = c.frame ? frame : "/aa/01/artwork.jpg";
    Exec("UPDATE item SET posters = ?, still_path = ? WHERE guid = ?", {Value(before), Value(before), Value(item)});
    ASSERT_TRUE(RunAndWait({.ItemGuid = item, .Source = "zelk_id", .SourceId = c.sourceId, .Type = "Movie"}));
    ASSERT_EQ(ItemOf(library_.Path + c.rel), item);
    const std::string after = RowOf(item)["posters"];
    if (std::string(c.want) == "frame") {
      EXPECT_EQ(after, frame);
    } else if (std::string(c.want) == "new") {
      EXPECT_NE(after, frame);
      EXPECT_NE(after, "");
    } else {
      EXPECT_TRUE(after == "" || after == "<null>") << after;
    }
  }
}

// The folders above the library name no season of its files: a library
// kept in a folder that reads like an episode marker (as a test's temporary
// folder may) never turns a film that the service could not identify into a
// "sibling" of an episode of the library, whatever number its name gives.
// A rescrape asked for while no manager is bound (before start-up built it,
// or after the exit dropped it) is refused at once instead of being listed
// where nothing runs it, which would hold its waiter for good.
TEST_F(RescrapTest, WithoutAManagerARescrapeIsRefusedAtOnce) {
  const std::string item = ItemOf(PlainVideo("Harbour Lights/Season 1/Harbour.Lights.S01E02.mkv"));
  rescrapes_.reset();
  EXPECT_EQ(Manager(), nullptr);
  const model::ReScrapReq req{.ItemGuid = item, .Source = "zelk_id", .SourceId = "t-100", .Type = "Episode"};
  EXPECT_EQ(CreateTask(req, nullptr, "lib1").error().Code(), zelkerror::InternalError.Code);
  EXPECT_EQ(RunAndWait(req).error().Code(), zelkerror::InternalError.Code);
}

TEST_F(RescrapTest, FoldersAboveTheLibraryMakeNoSiblings) {
  for (const char* above : {"s1e2 share", "S02 backups", "plain"}) {
    SCOPED_TRACE(above);
    library_.Path = (root_->Path() / above / "lib").string() + "/";
    const auto put = [&](const std::string& rel) {
      const std::string path = library_.Path + rel;
      testsupport::WriteFile(path, std::string(70000, '\0') + rel);
      return path;
    };
    const std::string episode = put("Harbour Lights/Season 1/Harbour.Lights.S01E02.mkv");
    Full(episode);
    ASSERT_EQ(TypeOf(ItemOf(episode)), "Episode");

    standin_->SetFaults({{"metadata:/search/item", {{"status", 500}}}});
    const std::string film = put("films/The.Lattice.1999.1080p.mkv");
    Full(film);
    // A real sibling still is one: the season's next file is its episode.
    const std::string next = put("Harbour Lights/Season 1/Harbour.Lights.S01E03.mkv");
    Full(next);
    standin_->SetFaults(nlohmann::json::object());
    EXPECT_EQ(TypeOf(ItemOf(film)), "Video");
    EXPECT_EQ(TypeOf(ItemOf(next)), "Episode");
  }
}

// A rescrape rebuilds the item's row as a fresh build of the same file
// would make it (a file of the same name in a second library): no column of
// its former identity stays, a special's numbers of 0 are written, and only
// its guid, its parent (the other library's season) and its creation time,
// which it keeps, differ.
TEST_F(RescrapTest, RescrapedRowMatchesAFreshBuild) {
  const model::MediaDBConfig second{.Guid = "lib2", .Path = (root_->Path() / "lib2").string() + "/", .Lan = "en"};
  struct Case {
    const char* name;
    std::vector<const char*> rels;  // the files whose items the rescrape rebuilds
    // Gives the files their former identity; answers the item to rescrape.
    std::function<std::string(const std::vector<std::string>&)> before;
    model::ReScrapReq req;
  };
  const std::vector<Case> cases = {
      {"a movie re-identified as an episode",
       {"Harbour Lights/Season 1/Harbour.Lights.S01E02.mkv"},
       [&](const std::vector<std::string>& paths) {
         const std::string item = ItemOf(PlainVideo(paths.front()));
         EXPECT_TRUE(RunAndWait({.ItemGuid = item, .Source = "zelk_id", .SourceId = "m-603", .Type = "Movie"}));
         EXPECT_EQ(TypeOf(item), "Movie");
         EXPECT_NE(RowOf(item)["backdrops"], "<null>");
         return item;
       },
       {.Source = "zelk_id", .SourceId = "t-100", .Type = "Episode", .SeasonNumber = 1, .EpisodeNumber = 2}},
      {"a special (S00) that was episode 5 of season 1",
       {"Harbour Lights/Specials/Harbour.Lights.S00E01.mkv"},
       [&](const std::vector<std::string>& paths) {
         const std::string item = ItemOf(PlainVideo(paths.front()));
         // The service cannot identify the file: a bare episode 1x05.
         standin_->SetFaults({{"metadata:/search/item", {{"status", 500}}}});
         EXPECT_TRUE(RunAndWait({.ItemGuid = item,
                                 .Source = "zelk_id",
                                 .SourceId = "t-100",
                                 .Type = "Episode",
                                 .SeasonNumber = 1,
                                 .EpisodeNumber = 5}));
         standin_->SetFaults(nlohmann::json::object());
         EXPECT_EQ(Text("SELECT season_number || 'x' || episode_number FROM item WHERE guid = ?", {Value(item)}),
                   "1x5");
         return item;
       },
       {.Source = "zelk_id", .SourceId = "t-100", .Type = "Episode", .SeasonNumber = 0, .EpisodeNumber = 1}},
      {"a season",
       {"Harbour Lights/Season 1/Harbour.Lights.S01E01.mkv", "Harbour Lights/Season 1/Harbour.Lights.S01E02.mkv"},
       [&](const std::vector<std::string>& paths) {
         for (const auto& rel : paths) Full(Put(rel));
         EXPECT_EQ(TypeOf(ItemOf(library_.Path + paths.front())), "Episode");
         return Text("SELECT parent_guid FROM item WHERE guid = ?", {Value(ItemOf(library_.Path + paths.front()))});
       },
       {.Source = "zelk_id", .SourceId = "t-100", .Type = "Episode", .SeasonNumber = 1, .ScrapTVType = "MultiEpisode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM item WHERE guid != 'lib1'");
    Exec("DELETE FROM item_media");
    Exec("DELETE FROM item_ancestor");
    const std::vector<std::string> rels(c.rels.begin(), c.rels.end());
    auto req = c.req;
    req.ItemGuid = c.before(rels);
    std::map<std::string, std::string> created;
    for (const auto& rel : rels) created[rel] = RowOf(ItemOf(library_.Path + rel))["create_time"];
    ASSERT_TRUE(RunAndWait(req));

    for (const auto& rel : rels) {
      SCOPED_TRACE(rel);
      const std::string fresh = (std::filesystem::path(second.Path) / rel).string();
      testsupport::WriteFile(fresh, std::string(70000, '\0') + rel + "2");
      Full(fresh, second);
      auto want = RowOf(ItemOf(fresh));
      auto got = RowOf(ItemOf(library_.Path + rel));
      ASSERT_EQ(want["type"], "Episode");
      EXPECT_EQ(got["create_time"], created[rel]) << "the creation time is kept";
      for (const char* own : {"guid", "parent_guid", "create_time", "update_time"}) {
        want.erase(own);
        got.erase(own);
      }
      EXPECT_EQ(got, want);
    }
  }
}

// What a rescrape clears (the item's tags, people links and downloaded
// subtitles) goes in the rebuild's own transaction: a rebuild whose commit
// fails keeps all of it, a committed one leaves none of it. A downloaded
// subtitle's file goes only from the metadata folder.
TEST_F(RescrapTest, RebuildClearsInItsOwnTransaction) {
  struct Case {
    const char* name;
    model::ReScrapReq req;
  };
  const std::vector<Case> cases = {
      {"movie", {.Source = "zelk_id", .SourceId = "m-603", .Type = "Movie"}},
      {"episode", {.Source = "zelk_id", .SourceId = "t-100", .Type = "Episode", .SeasonNumber = 1, .EpisodeNumber = 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PlainVideo(std::string("films/") + c.name + "/The.Lattice.1999.1080p.mkv");
    const std::string item = ItemOf(path);
    const std::string media = Text("SELECT guid FROM item_media WHERE path = ?", {Value(path)});
    Exec("INSERT INTO item_tag (item_guid, tag, type) VALUES (?, 'Old', 'Genre')", {Value(item)});
    Exec("INSERT INTO person (guid, zelk_id, lan, name) VALUES ('p-old', 'zp-old', 'en', 'Old Cast')");
    Exec("INSERT INTO item_person (item_guid, person_guid) VALUES (?, 'p-old')", {Value(item)});
    const std::string inMeta = (root_->Path() / "meta" / "subtitle" / "ab" / c.name).string() + ".vtt";
    const std::string outside = (root_->Path() / c.name).string() + ".vtt";
    for (const auto& [guid, file] :
         {std::pair{std::string("s-meta-") + c.name, inMeta}, std::pair{std::string("s-out-") + c.name, outside}}) {
      testsupport::WriteFile(file, "WEBVTT\n");
      Exec(
          "INSERT INTO media_stream (guid, media_guid, codec_type, is_external, zelk_id, ext1, filepath) "
          "VALUES (?, ?, 'subtitle', 1, 'z-sub', 1, ?)",
          {Value(guid), Value(media), Value(file)});
    }
    auto req = c.req;
    req.ItemGuid = item;

    // The rebuild's commit fails at its last insert.
    Exec("CREATE TRIGGER no_tags BEFORE INSERT ON item_tag BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const Strings before = Snapshot();
    const Strings subtitles = Column("SELECT guid FROM media_stream WHERE zelk_id = 'z-sub' ORDER BY guid");
    ASSERT_EQ(subtitles.size(), 2u);
    ASSERT_TRUE(RunAndWait(req));
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Column("SELECT guid FROM media_stream WHERE zelk_id = 'z-sub' ORDER BY guid"), subtitles);
    EXPECT_TRUE(std::filesystem::exists(inMeta));
    Exec("DROP TRIGGER no_tags");

    ASSERT_TRUE(RunAndWait(req));
    EXPECT_NE(TypeOf(ItemOf(path)), "Video");
    EXPECT_EQ(Column("SELECT tag FROM item_tag WHERE tag = 'Old'"), Strings{});
    EXPECT_EQ(Column("SELECT guid FROM person WHERE guid = 'p-old'"), Strings{}) << "cited by no item any more";
    EXPECT_EQ(Column("SELECT guid FROM media_stream WHERE zelk_id = 'z-sub'"), Strings{});
    EXPECT_FALSE(std::filesystem::exists(inMeta));
    EXPECT_TRUE(std::filesystem::exists(outside)) << "not a file of the metadata folder";
  }
}

TEST_F(RescrapTest, FailingServiceLeavesTheCatalogueAsItWas) {
  const std::string episode = Put("Harbour Lights/Season 1/Harbour.Lights.S01E01.mkv");
  Full(episode);
  const std::string film = Put("films/The.Lattice.1999.1080p.mkv");
  Full(film);
  ASSERT_EQ(TypeOf(ItemOf(episode)), "Episode");
  ASSERT_EQ(TypeOf(ItemOf(film)), "Movie");
  Play(ItemOf(episode), "u1", 300, 1);
  Play(ItemOf(film), "u2", 600, 0);
  struct Case {
    const char* name;
    std::string item;
    model::ReScrapReq req;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {"show detail fails",
       ItemOf(episode),
       {.Source = "zelk_id", .SourceId = "t-100", .Type = "Episode", .SeasonNumber = 1, .EpisodeNumber = 1},
       "metadata:/detail/tv"},
      {"movie detail fails",
       ItemOf(film),
       {.Source = "zelk_id", .SourceId = "m-603", .Type = "Movie"},
       "metadata:/detail/movie"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Strings before = Snapshot();
    ASSERT_NE(std::count_if(before.begin(), before.end(), [](const auto& s) { return s.starts_with("tag "); }), 0);
    standin_->SetFaults({{c.fault, {{"status", 500}}}});
    auto req = c.req;
    req.ItemGuid = c.item;
    ASSERT_TRUE(RunAndWait(req));
    standin_->SetFaults(nlohmann::json::object());
    EXPECT_EQ(Snapshot(), before);
  }
}

// The rebuild replaces the item's people links: a person cited only by the
// rescraped item goes with its index entry, one cited elsewhere too stays.
TEST_F(RescrapTest, PeopleOnlyTheRescrapedItemCitedGo) {
  const std::string path = PlainVideo("films/The.Lattice.1999.1080p.mkv");
  const std::string other = PlainVideo("loose/Some.Clip.mkv");
  const std::string item = ItemOf(path);
  for (const char* person : {"p-alone", "p-shared"}) {
    Exec("INSERT INTO person (guid, zelk_id, lan, name) VALUES (?, ?, 'en', ?)",
         {Value(person), Value(std::string("z") + person), Value(person)});
    Exec("INSERT INTO item_person (item_guid, person_guid) VALUES (?, ?)", {Value(item), Value(person)});
  }
  Exec("INSERT INTO item_person (item_guid, person_guid) VALUES (?, 'p-shared')", {Value(ItemOf(other))});

  ASSERT_TRUE(RunAndWait({.ItemGuid = item, .Source = "zelk_id", .SourceId = "m-603", .Type = "Movie"}));
  EXPECT_EQ(Column("SELECT guid FROM person WHERE guid LIKE 'p-%' ORDER BY guid"), (Strings{"p-shared"}));
  EXPECT_EQ(Column("SELECT item_guid FROM item_person WHERE person_guid = 'p-shared'"), (Strings{ItemOf(other)}));
}

// A folder of the folder view: a file that shares its item with another is
// split onto an item of its own, then every file is identified anew.
TEST_F(RescrapTest, FolderRescrapeSplitsSharedItemsAndIdentifiesEachFile) {
  Exec("INSERT OR IGNORE INTO item (guid, type, title, path, lan) VALUES ('lib1', 'MediaDB', 'Library', ?, 'en')",
       {Value(library_.Path.substr(0, library_.Path.size() - 1))});
  const std::string e2 = PlainVideo("Harbour Lights/Season 1/Harbour.Lights.S01E02.mkv");
  const std::string e1 = PlainVideo("Harbour Lights/Season 1/Harbour.Lights.S01E01.mkv");
  const std::string shared = ItemOf(e2);
  const std::string alone = ItemOf(e1);
  Exec("UPDATE item_media SET item_guid = ? WHERE path = ?", {Value(shared), Value(e1)});
  Exec("DELETE FROM item WHERE guid = ?", {Value(alone)});
  const std::string folder = std::filesystem::path(e1).parent_path().string();
  ASSERT_TRUE(storage::folderConfigDao::AddFolderConfig("fv_s1", "Season 1", "lib1", "Movies", folder, "", false));

  ASSERT_TRUE(RunAndWait({.ItemGuid = "fv_s1",
                          .Source = "zelk_id",
                          .SourceId = "t-100",
                          .Type = "Episode",
                          .SeasonNumber = 1,
                          .ScrapTVType = "MultiEpisode"}));
  EXPECT_NE(ItemOf(e1), ItemOf(e2));
  EXPECT_EQ(TypeOf(ItemOf(e1)), "Episode");
  EXPECT_EQ(TypeOf(ItemOf(e2)), "Episode");
  EXPECT_EQ(Column("SELECT episode_number FROM item WHERE type = 'Episode' ORDER BY episode_number"),
            (Strings{"1", "2"}));
}

TEST_F(RescrapTest, RefusedRequestsEndWithoutChanges) {
  const std::string path = PlainVideo("loose/Some.Clip.mkv");
  const Strings before = Snapshot();
  // Empty source, and an item without library link.
  ASSERT_TRUE(RunAndWait({.ItemGuid = ItemOf(path), .Source = "", .SourceId = "t-100", .Type = "Episode"}));
  EXPECT_EQ(Snapshot(), before);
  const auto missing = RunAndWait({.ItemGuid = "nope", .Source = "zelk_id", .SourceId = "t-100"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), zelkerror::NotFound.Code);
}

// The scan recognises an episode of a season whose other files stayed plain
// videos; after the quiet window each of them is rescraped by its own task,
// one after the other in the same library, keeping its users' progress.
TEST_F(RescrapTest, SeasonRescrapeTurnsPlainVideosIntoEpisodes) {
  seasons_ = std::make_unique<service::autoscrap::SeasonRescrape>(service::autoscrap::SeasonRescrape::Options{
      .lifetime = std::chrono::milliseconds(300), .sweep = std::chrono::milliseconds(100), .rescrape = RescrapAndWait});
  const std::string e2 = PlainVideo("Harbour Lights/Season 1/Harbour.Lights.S01E02.mkv");
  const std::string e3 = PlainVideo("Harbour Lights/Season 1/Harbour.Lights.S01E03.mkv");
  Play(ItemOf(e2), "u1", 700, 1);
  Play(ItemOf(e3), "u2", 800, 0);

  Full(Put("Harbour Lights/Season 1/Harbour.Lights.S01E01.mkv"));
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return TypeOf(ItemOf(e2)) == "Episode" && TypeOf(ItemOf(e3)) == "Episode"; }, std::chrono::seconds(10)));
  EXPECT_EQ(Text("SELECT episode_number FROM item WHERE guid = ?", {Value(ItemOf(e3))}), "3");
  EXPECT_EQ(Plays(ItemOf(e2)), (Strings{"u1 700 1"}));
  EXPECT_EQ(Plays(ItemOf(e3)), (Strings{"u2 800 0"}));
  // One season holds all three episodes.
  EXPECT_EQ(Column("SELECT count(DISTINCT parent_guid) FROM item WHERE type = 'Episode'"), (Strings{"1"}));
}

}  // namespace
}  // namespace zelk::rescrap
