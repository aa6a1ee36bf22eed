// Changes on disk and through the folder view while the server runs and
// players use the library: a renamed folder plays and serves its subtitle
// through both APIs at once, and a folder removed deep in the tree leaves
// nothing of itself in the folder view, whatever a later scan finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/util/filehash.h"
#include "library_fixture.h"
#include "support/eventually.h"
#include "support/process.h"

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LibraryChangesE2e : public LibraryE2e {
 protected:
  // A player's token and its Jellyfin user id; empty ones (a failure added)
  // when refused.
  std::pair<std::string, std::string> PlayerSession() {
    const std::string token = PlayerLogin();
    const std::string userId = token.empty() ? std::string() : PlayerUserId(token);
    if (userId.empty()) ADD_FAILURE() << "the player could not log in";
    return {token, userId};
  }
  // A Movie library on `folder` once its first scan catalogued `files` files;
  // "" (a failure added) when it does not.
  std::string LibraryOfFiles(const fs::path& folder, std::size_t files) {
    const std::string library = NewLibrary("Films", "Movie", folder);
    if (library.empty()) return {};
    if (!testsupport::Eventually([&] { return Catalogue(library).size() == files; }, std::chrono::seconds(60))) {
      ADD_FAILURE() << ::testing::PrintToString(Catalogue(library));
      return {};
    }
    return library;
  }
  // A GET of the Jellyfin API with a player's token: its status (0 when
  // unanswered) and JSON body.
  std::pair<int, json> JellyfinGet(const std::string& token, const std::string& path) {
    auto r = server_->Tcp().Get(path, Player(token));
    if (!r) return {0, nullptr};
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  // The folder view's entries of a folder (the library's top when `fvGuid` is
  // empty), title -> guid; none when the listing is refused.
  std::optional<std::map<std::string, std::string>> Listing(const std::string& library, const std::string& fvGuid) {
    json answer = Api({"GET", "fileView/list?mdbGuid=" + library + "&fv_guid=" + fvGuid});
    if (!answer.is_object() || answer.value("code", -1) != 0) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& e : answer["data"]["list"]) out[e.value("title", "")] = e.value("guid", "");
    return out;
  }
};

TEST_F(LibraryChangesE2e, ARenamedFolderPlaysAndARemovedFolderStaysGone) {
  json init = InitSystem(1);
  ASSERT_EQ(init["code"], 0) << init.dump();

  const fs::path lib = dir_.Path() / "library";
  const fs::path before = lib / "Films" / "Harbour", after = lib / "Films" / "Harbour (2003)";
  const fs::path deep = lib / "Shelf" / "A" / "B";  // the folder removed below is three levels down
  ASSERT_TRUE(MakeVideo(before / "harbour.mkv"));
  const std::string subtitle = "1\n00:00:01,000 --> 00:00:02,000\nOn the quay\n";
  testsupport::WriteFile((before / "harbour.en.srt").string(), subtitle);
  ASSERT_TRUE(MakeVideo(deep / "C" / "D" / "E" / "lost.mkv"));
  ASSERT_TRUE(MakeVideo(deep / "kept.mkv"));

  json created = Api(
      {"PUT", "mdb/create",
       json{{"name", "Shelves"}, {"category", "Others"}, {"dir_list", {lib.string()}}, {"skip_filesize", 0}}.dump()});
  ASSERT_EQ(created["code"], 0) << created.dump();
  const std::string library = created["data"]["guid"];
  ASSERT_TRUE(Settled(library));
  const std::string film = (before / "harbour.mkv").string();
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        return Catalogue(library).size() == 3 &&
               !Column(
                    "SELECT s.guid FROM media_stream s JOIN item_media m ON m.guid = s.media_guid "
                    "WHERE m.path = ? AND s.codec_type = 'subtitle' AND s.is_external = 1",
                    {film})
                    .empty() &&
               !Column(
                    "SELECT s.guid FROM media_stream s JOIN item_media m ON m.guid = s.media_guid "
                    "WHERE m.path = ? AND s.codec_type = 'video'",
                    {film})
                    .empty();
      },
      std::chrono::seconds(60)))
      << ::testing::PrintToString(Column("SELECT path FROM item_media", {}));
  const std::string media = Column("SELECT guid FROM item_media WHERE path = ?", {film}).at(0);
  const std::string item = Column("SELECT item_guid FROM item_media WHERE path = ?", {film}).at(0);
  const std::string stream =
      Column("SELECT guid FROM media_stream WHERE media_guid = ? AND codec_type = 'subtitle' AND is_external = 1",
             {media})
          .at(0);
  const std::string video = testsupport::ReadFile(film);
  // Players number a file's streams video, audio, embedded subtitles, then
  // the files beside it: the external subtitle comes after all the others.
  const std::string subtitleIndex =
      Column(
          "SELECT count(*) FROM media_stream WHERE media_guid = ? AND "
          "(codec_type IN ('video', 'audio') OR (codec_type = 'subtitle' AND is_external != 1))",
          {media})
          .at(0);

  const std::string appToken = AppToken();
  const std::string playerToken = PlayerLogin();
  ASSERT_FALSE(appToken.empty());
  ASSERT_FALSE(playerToken.empty());
  struct Read {
    const char* what;
    std::string path;
    bool jellyfin;
    std::string answer;
  } reads[] = {
      {"Jellyfin stream", "/Videos/" + media + "/stream?MediaSourceId=" + item, true, "206 " + video},
      {"application range route", "/v/api/v1/media/range/" + media, false, "206 " + video},
      {"Jellyfin subtitle", "/Videos/" + media + "/" + item + "/Subtitles/" + subtitleIndex + "/0/Stream.srt", true,
       "206 " + subtitle},
      {"application subtitle", "/v/api/v1/subtitle/dl/" + stream, false, "200 " + subtitle},
  };
  auto readAll = [&](const char* when) {
    for (const auto& r : reads) {
      SCOPED_TRACE(std::string(r.what) + when);
      const std::string got =
          Fetch(r.path, r.jellyfin ? Player(playerToken) : httplib::Headers{{"Authorization", appToken}});
      EXPECT_EQ(got.substr(0, 40), r.answer.substr(0, 40));
      EXPECT_EQ(got.size(), r.answer.size());
    }
  };
  readAll(" before the rename");  // the players have it open: everything it read is cached

  fs::rename(before, after);
  const std::string moved = (after / "harbour.mkv").string();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return Column("SELECT path FROM item_media WHERE guid = ?", {media}) == std::vector<std::string>{moved}; },
      std::chrono::seconds(30)))
      << server_->Log();
  readAll(" at once after the rename");
  EXPECT_EQ(Column("SELECT filepath FROM media_stream WHERE guid = ?", {stream}),
            std::vector<std::string>{(after / "harbour.en.srt").string()});

  // The folder view down to E, then C removed from the library (not from disk).
  std::map<std::string, std::string> ids;
  std::optional<std::map<std::string, std::string>> level = Listing(library, "");
  ASSERT_TRUE(level && level->size() == 1) << ::testing::PrintToString(level);
  std::string parent = level->begin()->second;
  for (const char* name : {"Shelf", "A", "B", "C", "D", "E"}) {
    level = Listing(library, parent);
    ASSERT_TRUE(level && level->contains(name)) << name << " " << ::testing::PrintToString(level);
    parent = ids[name] = level->at(name);
  }
  json removed = Api({"DELETE", "item/" + ids["C"], json{{"delete_file", 0}}.dump()});
  ASSERT_EQ(removed["code"], 0) << removed.dump();
  // A scan walks the disk again: what lies inside the removed folder, however
  // deep, stays out.
  ASSERT_EQ(Api({"POST", "mdb/scan/" + library, "{}"})["code"], 0);
  ASSERT_TRUE(Settled(library));
  EXPECT_EQ(Catalogue(library), (std::set<std::string>{moved, (deep / "kept.mkv").string()}));
  auto b = Listing(library, ids["B"]);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->contains("C")) << ::testing::PrintToString(b);
  EXPECT_TRUE(b->contains("kept.mkv")) << ::testing::PrintToString(b);
  for (const char* name : {"C", "D", "E"}) EXPECT_EQ(Listing(library, ids[name]), std::nullopt) << name;
}

// Five everyday changes made on disk while the monitor watches a library whose
// unknown videos are grouped under their folders' items. After each, both APIs
// list the file under the folder item of where it lies now, serve the bytes
// on disk at their size (a player reading ranges all along included), serve
// its subtitle, and the catalogue holds no extra folder item or subtitle row.
TEST_F(LibraryChangesE2e, EverydayChangesAreFollowedInBothApis) {
  json init = InitSystem(1);
  ASSERT_EQ(init["code"], 0) << init.dump();

  const fs::path lib = dir_.Path() / "library";
  const std::string subtitleText = "1\n00:00:01,000 --> 00:00:02,000\nOn the quay\n";
  for (const char* f :
       {"Shows/Show A/Season 01/a1.mkv", "Shows/Show A/Season 01/a2.mkv", "Movies/Film.2019.mkv",
        "Movies/Other.2018.mkv", "Movies/Home Videos/h1.mkv", "Movies/Home Videos/h2.mkv",
        "Shows/Show B/Season 01/b1.mkv", "Shows/Show B/Season 01/b2.mkv", "Shows/Show B/Season 02/b3.mkv",
        "Shows/Show B/Season 02/b4.mkv", "Glass Tide (2010)/glass.mkv", "Lone (2000)/lone.mp4"}) {
    ASSERT_TRUE(MakeVideo(lib / f));
  }
  testsupport::WriteFile((lib / "Movies/Film.2019.zh.srt").string(), subtitleText);
  // The new contents copied over two files later: longer, and other bytes.
  const fs::path spare = dir_.Path() / "spare";
  ASSERT_TRUE(MakeVideo(spare / "longer.mkv", 3));
  ASSERT_TRUE(MakeVideo(spare / "other.mp4", 2));

  const std::string library = NewLibrary("Home", "TV", lib);
  ASSERT_FALSE(library.empty());
  const std::string film = (lib / "Movies/Film.2019.mkv").string();
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        return Catalogue(library).size() == 12 &&
               !Column(
                    "SELECT s.guid FROM media_stream s JOIN item_media m ON m.guid = s.media_guid "
                    "WHERE m.path = ? AND s.codec_type = 'subtitle' AND s.is_external = 1",
                    {film})
                    .empty();
      },
      std::chrono::seconds(90)))
      << ::testing::PrintToString(Catalogue(library));

  const std::string appToken = AppToken();
  const std::string playerToken = PlayerLogin();
  ASSERT_FALSE(appToken.empty());
  ASSERT_FALSE(playerToken.empty());
  const httplib::Headers app{{"Authorization", appToken}};
  const std::string userId = PlayerUserId(playerToken);
  ASSERT_FALSE(userId.empty());
  // Guids a list answers: the application API's entries or the Jellyfin Items.
  auto appList = [&](const json& req) {
    std::set<std::string> out;
    json answer = Api({"POST", "item/list", req.dump()});
    if (answer.is_object() && answer.value("code", -1) == 0)
      for (const auto& e : answer["data"]["list"]) out.insert(e.value("guid", ""));
    return out;
  };
  auto jellyfinList = [&](const std::string& parent) {
    std::set<std::string> out;
    auto r = server_->Tcp().Get("/Users/" + userId + "/Items?ParentId=" + parent, Player(playerToken));
    if (!r || r->status != 200) return out;
    const json answer = json::parse(r->body, nullptr, false);
    if (answer.is_object() && answer.contains("Items"))
      for (const auto& e : answer["Items"]) out.insert(e.value("Id", ""));
    return out;
  };
  auto grouping = [&](const fs::path& folder) {
    return Column(
        "SELECT i.guid FROM item i JOIN item_ancestor a ON a.item_guid = i.guid WHERE a.ancestor_guid = ? AND "
        "i.type = 'Directory' AND ifnull(i.logic_type, 0) = 0 AND i.path = ?",
        {library, folder.string()});
  };
  // Why the file is not (yet) where it should be in both APIs; "" when it is.
  // `folder`: the folder whose item lists it, empty for the library's top.
  auto misplaced = [&](const fs::path& file, const fs::path& folder) -> std::string {
    const std::string media = One("SELECT guid FROM item_media WHERE path = ?", {file.string()});
    if (media.empty()) return "no single media row";
    const std::string item = One("SELECT item_guid FROM item_media WHERE guid = ?", {media});
    const json top = {{"ancestor_guid", library}, {"exclude_grouped_video", 1}, {"page_size", 200}, {"page", 1}};
    if (folder.empty()) {
      if (!appList(top).contains(item)) return "not at the top of the application list";
      if (!jellyfinList(library).contains(media))
        return "not at the top of the Jellyfin list: " + media + " not in " +
               ::testing::PrintToString(jellyfinList(library));
      return "";
    }
    const auto dirs = grouping(folder);
    if (dirs.size() != 1) return std::to_string(dirs.size()) + " folder items for " + folder.string();
    if (!appList(top).contains(dirs.front())) return "folder item not listed";
    json children = {{"ancestor_guid", library}, {"parent_guid", dirs.front()}, {"page_size", 200}, {"page", 1}};
    if (!appList(children).contains(item)) return "not under its folder item in the application list";
    if (!jellyfinList(dirs.front()).contains(media))
      return "not under its folder item in the Jellyfin list: " + media + " not in " +
             ::testing::PrintToString(jellyfinList(dirs.front()));
    return "";
  };
  // Why the served bytes differ from the disk's; "" when both APIs serve them.
  auto servedWrong = [&](const fs::path& file) -> std::string {
    const std::string media = One("SELECT guid FROM item_media WHERE path = ?", {file.string()});
    const std::string item = One("SELECT item_guid FROM item_media WHERE guid = ?", {media});
    const std::string bytes = testsupport::ReadFile(file.string());
    const std::string size = std::to_string(bytes.size());
    const std::pair<std::string, httplib::Headers> routes[] = {
        {"/Videos/" + media + "/stream?MediaSourceId=" + item, Player(playerToken)},
        {"/v/api/v1/media/range/" + media, app}};
    for (const auto& [route, headers] : routes) {
      for (const auto& [range, want] :
           {std::pair<std::string, std::string>{"bytes=0-", bytes}, {"bytes=-100", bytes.substr(bytes.size() - 100)}}) {
        auto h = headers;
        h.emplace("Range", range);
        auto r = server_->Tcp().Get(route, h);
        if (!r || r->status != 206) return route + " " + range + ": " + (r ? std::to_string(r->status) : "none");
        if (!r->get_header_value("Content-Range").ends_with("/" + size))
          return route + " " + range + ": " + r->get_header_value("Content-Range") + ", file " + size;
        if (r->body != want) return route + " " + range + ": other bytes";
      }
    }
    return "";
  };

  // A player reads the file that is copied over, before and all along.
  const fs::path glass = lib / "Glass Tide (2010)/glass.mkv";
  ASSERT_EQ(servedWrong(glass), "");

  struct Change {
    const char* name;
    std::function<void()> make;
    std::vector<std::pair<fs::path, fs::path>> placed;  // file -> folder whose item lists it ("" top)
    std::chrono::seconds bound;                         // new content waits for its writing to end
    fs::path replaced{};                                // a file whose content is new: a new media row
  };
  const fs::path homeVideos = lib / "Movies/Home Videos";
  const std::vector<Change> changes = {
      {"grouped folder renamed",
       [&] { fs::rename(lib / "Shows/Show A", lib / "Shows/Show A (2010)"); },
       {{lib / "Shows/Show A (2010)/Season 01/a1.mkv", lib / "Shows/Show A (2010)/Season 01"},
        {lib / "Shows/Show A (2010)/Season 01/a2.mkv", lib / "Shows/Show A (2010)/Season 01"}},
       std::chrono::seconds(30)},
      {"file moved with its subtitle, a second apart",
       [&] {
         fs::rename(film, homeVideos / "Film.2019.mkv");
         std::this_thread::sleep_for(std::chrono::seconds(1));
         fs::rename(lib / "Movies/Film.2019.zh.srt", homeVideos / "Film.2019.zh.srt");
       },
       {{homeVideos / "Film.2019.mkv", homeVideos}, {lib / "Movies/Other.2018.mkv", lib / "Movies"}},
       std::chrono::seconds(30)},
      {"file moved between folders",
       [&] { fs::rename(lib / "Shows/Show B/Season 02/b3.mkv", lib / "Shows/Show B/Season 01/b3.mkv"); },
       {{lib / "Shows/Show B/Season 01/b3.mkv", lib / "Shows/Show B/Season 01"},
        {lib / "Shows/Show B/Season 02/b4.mkv", lib / "Shows/Show B/Season 02"}},
       std::chrono::seconds(30)},
      {"file copied over in place while a player reads it",
       [&] { fs::copy_file(spare / "longer.mkv", glass, fs::copy_options::overwrite_existing); },
       {{glass, ""}},
       std::chrono::seconds(90),
       glass},
      {"file copied over the lone video of a folder",
       [&] { fs::copy_file(spare / "other.mp4", lib / "Lone (2000)/lone.mp4", fs::copy_options::overwrite_existing); },
       {{lib / "Lone (2000)/lone.mp4", ""}},
       std::chrono::seconds(90),
       lib / "Lone (2000)/lone.mp4"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const std::string before =
        c.replaced.empty() ? std::string() : One("SELECT guid FROM item_media WHERE path = ?", {c.replaced.string()});
    c.make();
    const auto start = std::chrono::steady_clock::now();
    std::string why;
    const bool followed = testsupport::Eventually(
        [&] {
          why.clear();
          if (!c.replaced.empty()) {
            const std::string now = One("SELECT guid FROM item_media WHERE path = ?", {c.replaced.string()});
            if (now.empty() || now == before) {
              why = "the new content is not catalogued yet";
              return false;
            }
          }
          for (const auto& [file, folder] : c.placed) {
            if (why = misplaced(file, folder); !why.empty()) return false;
            if (why = servedWrong(file); !why.empty()) return false;
          }
          return true;
        },
        c.bound);
    EXPECT_TRUE(followed) << why;
    std::cout << "[ changes  ] " << c.name << ": followed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
  }

  // The subtitle moved with its video: one row, served with its text by both.
  const std::string filmMedia =
      One("SELECT guid FROM item_media WHERE path = ?", {(homeVideos / "Film.2019.mkv").string()});
  const std::string filmItem = One("SELECT item_guid FROM item_media WHERE guid = ?", {filmMedia});
  EXPECT_EQ(Column("SELECT filepath FROM media_stream WHERE media_guid = ? AND codec_type = 'subtitle'", {filmMedia}),
            std::vector<std::string>{(homeVideos / "Film.2019.zh.srt").string()});
  const std::string stream =
      One("SELECT guid FROM media_stream WHERE media_guid = ? AND codec_type = 'subtitle'", {filmMedia});
  const std::string subtitleIndex =
      One("SELECT count(*) FROM media_stream WHERE media_guid = ? AND "
          "(codec_type IN ('video', 'audio') OR (codec_type = 'subtitle' AND is_external != 1))",
          {filmMedia});
  EXPECT_EQ(Fetch("/v/api/v1/subtitle/dl/" + stream, app), "200 " + subtitleText);
  EXPECT_EQ(Fetch("/Videos/" + filmMedia + "/" + filmItem + "/Subtitles/" + subtitleIndex + "/0/Stream.srt",
                  Player(playerToken)),
            "206 " + subtitleText);
  // No folder item beyond those of the folders that group two videos.
  std::set<std::string> folders;
  for (const auto& p :
       Column("SELECT i.path FROM item i JOIN item_ancestor a ON a.item_guid = i.guid WHERE a.ancestor_guid = ? AND "
              "i.type = 'Directory' AND ifnull(i.logic_type, 0) = 0",
              {library}))
    folders.insert(p);
  EXPECT_EQ(folders, (std::set<std::string>{(lib / "Shows/Show A (2010)/Season 01").string(), (lib / "Movies").string(),
                                            homeVideos.string(), (lib / "Shows/Show B/Season 01").string(),
                                            (lib / "Shows/Show B/Season 02").string()}));
}

// A file copied over in place with new content of the same title keeps its
// item: a recognised film (the same metadata-service id) and a plain video
// (the same path) alike. The user's favourite and position stay on it, the
// item answers by its id, and it stays on the lists to resume, in both APIs,
// while the media file is a new one. A position at or past the end of the
// new file is kept but not offered, until a longer file is copied back; a
// short second file of the title leaves the position on the main one offered.
class IdentifyingLibraryChangesE2e : public LibraryChangesE2e {
 protected:
  IdentifyingLibraryChangesE2e() { identifiesTitles_ = true; }

  static constexpr std::int64_t kMarkedPosition = 12;  // seconds, of videos of 20
  // A title the user marked, and where a move takes its file.
  struct Title {
    fs::path from{}, to{};
    std::string item{}, media{};
  };
  // The title catalogued at `from` (of item type `type`), made a favourite
  // and played to kMarkedPosition; a failure is added when it cannot be.
  Title Marked(const fs::path& from, const fs::path& to, const std::string& type) {
    Title t{.from = from, .to = to};
    t.media = One("SELECT guid FROM item_media WHERE path = ?", {from.string()});
    t.item = One("SELECT item_guid FROM item_media WHERE guid = ?", {t.media});
    EXPECT_EQ(One("SELECT type FROM item WHERE guid = ?", {t.item}), type) << server_->Log();
    EXPECT_EQ(Api({"PUT", "item/favorite", json{{"item_guid", t.item}}.dump()})["code"], 0);
    EXPECT_EQ(Api({"POST", "play/record",
                   json{{"item_guid", t.item}, {"media_guid", t.media}, {"ts", kMarkedPosition}}.dump()})["code"],
              0);
    return t;
  }
  // Why a title is not (yet) where the move took it, as the user left it, in
  // both APIs; "" when it is. `oldPath` is a text no answer may hold.
  std::string Unfollowed(const Title& t, const std::string& playerToken, const std::string& userId,
                         const std::string& oldPath) {
    if (const auto rows = Column("SELECT guid FROM item_media WHERE path = ?", {t.to.string()});
        rows != std::vector<std::string>{t.media})
      return "media rows at the new name: " + ::testing::PrintToString(rows);
    if (One("SELECT item_guid FROM item_media WHERE guid = ?", {t.media}) != t.item) return "another item";
    const json detail = Api({"GET", "item/" + t.item});
    if (!detail.is_object() || detail.value("code", -1) != 0) return "application item: " + detail.dump();
    if (detail["data"].value("is_favorite", 0) != 1) return "application item not a favourite";
    if (detail["data"].value("watched_ts", std::int64_t{-1}) != kMarkedPosition)
      return "application item position: " + detail["data"].dump();
    if (detail.dump().find(oldPath) != std::string::npos) return "the application item names the old path";
    const auto [status, media] = JellyfinGet(playerToken, "/Users/" + userId + "/Items/" + t.media);
    if (status != 200) return "Jellyfin file " + std::to_string(status);
    if (media["UserData"].value("PlaybackPositionTicks", std::int64_t{-1}) != kMarkedPosition * 10000000)
      return "Jellyfin file position: " + media["UserData"].dump();
    if (media.dump().find(oldPath) != std::string::npos) return "Jellyfin names the old path";
    return "";
  }
  // The library's Movie and Video items.
  std::set<std::string> Titles(const std::string& library) {
    auto rows = Column(
        "SELECT i.guid FROM item i JOIN item_ancestor a ON a.item_guid = i.guid "
        "WHERE a.ancestor_guid = ? AND i.type IN ('Movie', 'Video')",
        {library});
    return std::set<std::string>(rows.begin(), rows.end());
  }
};

TEST_F(IdentifyingLibraryChangesE2e, ACopiedOverTitleKeepsItsItemFavouriteAndPositionInBothApis) {
  json init = InitSystem(1);
  ASSERT_EQ(init["code"], 0) << init.dump();

  constexpr std::int64_t kPosition = 15;  // seconds, of videos of 20
  const fs::path lib = dir_.Path() / "library";
  const fs::path film = lib / "Films/The.Lattice.1999.1080p.mkv";
  const fs::path clip = lib / "Clips/holiday at the sea.mkv";
  ASSERT_TRUE(MakeVideo(film, 20));
  ASSERT_TRUE(MakeVideo(clip, 20));
  const fs::path spare = dir_.Path() / "spare";
  ASSERT_TRUE(MakeVideo(spare / "film.mkv", 24));
  ASSERT_TRUE(MakeVideo(spare / "clip.mkv", 22));
  ASSERT_TRUE(MakeVideo(spare / "short.mkv", 2));
  ASSERT_TRUE(MakeVideo(spare / "back.mkv", 21));

  const std::string library = LibraryOfFiles(lib, 2);
  ASSERT_FALSE(library.empty());

  const auto [playerToken, userId] = PlayerSession();
  ASSERT_FALSE(userId.empty());
  auto jellyfin = [&](const std::string& path) { return JellyfinGet(playerToken, path); };
  // Why the title is not (yet) kept as the user left it, its position offered
  // on `media` or not offered at all; "" when it is.
  auto unkept = [&](const std::string& item, const std::string& media, bool offered) -> std::string {
    const std::int64_t want = offered ? kPosition : 0;
    if (const std::string stored = One("SELECT ts FROM item_user_play WHERE item_guid = ?", {item});
        stored != std::to_string(kPosition))
      return "stored position " + stored;
    const json detail = Api({"GET", "item/" + item});
    if (!detail.is_object() || detail.value("code", -1) != 0) return "application item: " + detail.dump();
    if (detail["data"].value("is_favorite", 0) != 1) return "application item not a favourite";
    if (detail["data"].value("watched_ts", std::int64_t{-1}) != want)
      return "application item position: " + detail["data"].dump();
    const json info = Api({"POST", "play/info", json{{"item_guid", item}}.dump()});
    if (!info.is_object() || info.value("code", -1) != 0 || info["data"].value("ts", std::int64_t{-1}) != want)
      return "application play position: " + info.dump();
    const json playing = Api({"GET", "play/list"});
    bool resumed = false;
    if (playing.is_object() && playing["data"].is_array())
      for (const auto& e : playing["data"])
        resumed = resumed || (e.value("guid", "") == item && e.value("media_guid", "") == media &&
                              e.value("ts", std::int64_t{0}) == kPosition);
    if (resumed != offered) return "resumed in the application API: " + playing.dump();
    // A player opens the title by the item and plays it by its file, which
    // carries the position (the Jellyfin API keeps no favourites).
    if (const auto [status, answer] = jellyfin("/Users/" + userId + "/Items/" + item); status != 200)
      return "Jellyfin item " + std::to_string(status);
    const auto [status, answer] = jellyfin("/Users/" + userId + "/Items/" + media);
    if (status != 200) return "Jellyfin file " + std::to_string(status);
    if (answer["UserData"].value("PlaybackPositionTicks", std::int64_t{-1}) != want * 10000000 ||
        answer["UserData"].value("PlayedPercentage", 0.0) > 100)
      return "Jellyfin file position: " + answer["UserData"].dump();
    const auto [resumeStatus, resume] = jellyfin("/Users/" + userId + "/Items/Resume?Limit=10&MediaTypes=Video");
    if (resumeStatus != 200 || !resume["Items"].is_array()) return "Jellyfin resume list: " + resume.dump();
    bool listed = false;
    for (const auto& e : resume["Items"]) {
      listed = listed || e.value("Id", "") == media;
      if (e["UserData"].value("PlayedPercentage", 0.0) > 100) return "Jellyfin resume percentage: " + e.dump();
    }
    if (listed != offered) return "on the Jellyfin resume list: " + resume.dump();
    return "";
  };

  std::map<std::string, std::string> items;  // item guid by the file's path
  for (const auto& [file, type] : {std::pair{film, "Movie"}, {clip, "Video"}}) {
    const std::string media = One("SELECT guid FROM item_media WHERE path = ?", {file.string()});
    const std::string item = One("SELECT item_guid FROM item_media WHERE guid = ?", {media});
    ASSERT_EQ(One("SELECT type FROM item WHERE guid = ?", {item}), type) << server_->Log();
    ASSERT_EQ(Api({"PUT", "item/favorite", json{{"item_guid", item}}.dump()})["code"], 0);
    ASSERT_EQ(Api({"POST", "play/record",
                   json{{"item_guid", item}, {"media_guid", media}, {"ts", kPosition}}.dump()})["code"],
              0);
    ASSERT_EQ(unkept(item, media, true), "");
    items[file.string()] = item;
  }

  const struct {
    const char* what;
    fs::path file;
    fs::path content;
    bool offered;
  } cases[] = {
      {"recognised film, by a longer file", film, spare / "film.mkv", true},
      {"plain video, by a longer file", clip, spare / "clip.mkv", true},
      {"plain video, by a shorter file", clip, spare / "short.mkv", false},
      {"plain video, by a longer file again", clip, spare / "back.mkv", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string item = items[c.file.string()];
    const std::string media = One("SELECT guid FROM item_media WHERE path = ?", {c.file.string()});
    fs::copy_file(c.content, c.file, fs::copy_options::overwrite_existing);
    const auto start = std::chrono::steady_clock::now();
    std::string why;
    const bool followed = testsupport::Eventually(
        [&] {
          const std::string now = One("SELECT guid FROM item_media WHERE path = ?", {c.file.string()});
          if (now.empty() || now == media) {
            why = "the new content is not catalogued yet";
            return false;
          }
          if (const std::string owner = One("SELECT item_guid FROM item_media WHERE guid = ?", {now}); owner != item) {
            why = "the new content went to item " + owner + ", not " + item;
            return false;
          }
          why = unkept(item, now, c.offered);
          return why.empty();
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(followed) << why;
    std::cout << "[ changes  ] " << c.what << " copied over: followed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
  }

  // A short second file of the film: once probed it joins the title, whose
  // position stays on the main file, offered, and no file shows more than
  // all of itself played.
  const fs::path second = lib / "Films/The Lattice (1999).mkv";
  fs::copy_file(spare / "short.mkv", second);
  const std::string filmItem = items[film.string()];
  const std::string filmMedia = One("SELECT guid FROM item_media WHERE path = ?", {film.string()});
  std::string why;
  const bool joined = testsupport::Eventually(
      [&] {
        const std::string media = One("SELECT guid FROM item_media WHERE path = ?", {second.string()});
        const std::string owner = One("SELECT item_guid FROM item_media WHERE guid = ?", {media});
        const std::string length =
            One("SELECT max(duration) FROM media_stream WHERE media_guid = ? AND codec_type = 'video'", {media});
        if (media.empty() || owner != filmItem || length.empty() || length == "0") {
          why = "the second file is not probed into the film yet: item " + owner + ", length " + length;
          return false;
        }
        if (why = unkept(filmItem, filmMedia, true); !why.empty()) return false;
        const auto [status, answer] = jellyfin("/Users/" + userId + "/Items/" + media);
        if (status != 200 || answer["UserData"].value("PlayedPercentage", -1.0) != 100)
          why = "the second file's Jellyfin position: " + answer.dump();
        return why.empty();
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(joined) << why << "\n" << server_->Log();
}

// `mkdir "New Folder" && mv "Plain Clip.mkv" "New Folder/"` with the monitor
// on: the move is mostly done before the new folder is watched, so only its
// first half is reported. A recognised film and a plain video, each moved so
// into a folder made at that moment, keep their item, media row, favourite
// and position in both APIs, no new item appears, and the old names are
// listed nowhere once the moves are followed.
TEST_F(IdentifyingLibraryChangesE2e, TitlesMovedIntoFoldersMadeThatMomentKeepTheirItemsAndMarks) {
  json init = InitSystem(1);
  ASSERT_EQ(init["code"], 0) << init.dump();
  const fs::path lib = dir_.Path() / "library";
  const fs::path film = lib / "The.Lattice.1999.1080p.mkv", clip = lib / "Plain Clip.mkv";
  ASSERT_TRUE(MakeVideo(film, 20));
  ASSERT_TRUE(MakeVideo(clip, 20));
  const std::string library = LibraryOfFiles(lib, 2);
  ASSERT_FALSE(library.empty());
  const auto [playerToken, userId] = PlayerSession();
  ASSERT_FALSE(userId.empty());

  std::vector<Title> titles;
  for (const auto& [file, type] : {std::pair{film, "Movie"}, {clip, "Video"}}) {
    titles.push_back(Marked(file, lib / (file.stem().string() + " folder") / file.filename(), type));
  }
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(Titles(library), (std::set<std::string>{titles[0].item, titles[1].item}));

  for (const auto& t : titles) {
    fs::create_directory(t.to.parent_path());
    fs::rename(t.from, t.to);
  }
  std::string why;
  const bool followed = testsupport::Eventually(
      [&] {
        if (const auto paths = Catalogue(library);
            paths != std::set<std::string>{titles[0].to.string(), titles[1].to.string()}) {
          why = "catalogued: " + ::testing::PrintToString(paths);
          return false;
        }
        for (const auto& t : titles) {
          if (why = Unfollowed(t, playerToken, userId, t.from.string() + "\""); !why.empty()) return false;
        }
        return true;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(followed) << why << "\n" << server_->Log();
  EXPECT_EQ(Titles(library), (std::set<std::string>{titles[0].item, titles[1].item}));
  const std::string log = server_->Log();
  std::size_t halves = 0;
  for (auto at = log.find("moved into the new folder"); at != std::string::npos;
       at = log.find("moved into the new folder", at + 1))
    ++halves;
  std::cout << "[ changes  ] moves seen only by their first half: " << halves << " of 2\n";
}

// `mkdir 2020 && mv "The Lattice (1999)" 2020/`, or a file manager's "new
// folder with selection": the folder goes into the new one before the
// monitor watches it, so only its move-out is seen. The film in it, with its
// subtitle, and the plain video beside it keep their items, the user's
// favourites and positions, and the subtitle in both APIs; no answer names
// the old folder.
TEST_F(IdentifyingLibraryChangesE2e, AFolderMovedIntoAFolderMadeThatMomentKeepsItsTitlesAndMarks) {
  json init = InitSystem(1);
  ASSERT_EQ(init["code"], 0) << init.dump();
  const fs::path lib = dir_.Path() / "library";
  const fs::path from = lib / "The Lattice (1999)", made = lib / "2020", to = made / from.filename();
  ASSERT_TRUE(MakeVideo(from / "The.Lattice.1999.1080p.mkv", 20));
  ASSERT_TRUE(MakeVideo(from / "Plain Clip.mkv", 20));
  const std::string subtitle = "1\n00:00:01,000 --> 00:00:02,000\nOn the quay\n";
  testsupport::WriteFile((from / "The.Lattice.1999.1080p.en.srt").string(), subtitle);
  const std::string library = LibraryOfFiles(lib, 2);
  ASSERT_FALSE(library.empty());
  const auto [playerToken, userId] = PlayerSession();
  ASSERT_FALSE(userId.empty());
  const std::string appToken = AppToken();
  ASSERT_FALSE(appToken.empty());
  const httplib::Headers app{{"Authorization", appToken}};

  std::vector<Title> titles;
  for (const auto& [name, type] : {std::pair{"The.Lattice.1999.1080p.mkv", "Movie"}, {"Plain Clip.mkv", "Video"}}) {
    titles.push_back(Marked(from / name, to / name, type));
  }
  ASSERT_FALSE(HasFailure());
  const Title& film = titles[0];
  const auto subtitleRows = [&] {
    return Column("SELECT filepath FROM media_stream WHERE media_guid = ? AND codec_type = 'subtitle'", {film.media});
  };
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return subtitleRows() == std::vector<std::string>{(from / "The.Lattice.1999.1080p.en.srt").string()}; },
      std::chrono::seconds(60)))
      << ::testing::PrintToString(subtitleRows());
  ASSERT_EQ(Titles(library), (std::set<std::string>{titles[0].item, titles[1].item}));

  fs::create_directory(made);
  fs::rename(from, to);
  const std::string oldPath = from.string() + "/";
  // The subtitle of the film as each API serves it; "" when both serve it
  // with its text.
  auto unserved = [&]() -> std::string {
    if (const auto rows = subtitleRows();
        rows != std::vector<std::string>{(to / "The.Lattice.1999.1080p.en.srt").string()})
      return "subtitle rows: " + ::testing::PrintToString(rows);
    const std::string stream =
        One("SELECT guid FROM media_stream WHERE media_guid = ? AND codec_type = 'subtitle'", {film.media});
    const std::string index =
        One("SELECT count(*) FROM media_stream WHERE media_guid = ? AND "
            "(codec_type IN ('video', 'audio') OR (codec_type = 'subtitle' AND is_external != 1))",
            {film.media});
    if (const std::string got = Fetch("/v/api/v1/subtitle/dl/" + stream, app); got != "200 " + subtitle)
      return "application subtitle: " + got;
    if (const std::string got = Fetch(
            "/Videos/" + film.media + "/" + film.item + "/Subtitles/" + index + "/0/Stream.srt", Player(playerToken));
        got != "206 " + subtitle)
      return "Jellyfin subtitle: " + got;
    return "";
  };
  // Whether a list of either API names the old folder.
  auto listedAtOldPath = [&]() -> std::string {
    const json appList =
        Api({"POST", "item/list",
             json{{"ancestor_guid", library}, {"tags", {{"type", {"Movie", "Video"}}}}, {"page_size", 500}, {"page", 1}}
                 .dump()});
    if (!appList.is_object() || appList.value("code", -1) != 0) return "item/list: " + appList.dump();
    if (appList.dump().find(oldPath) != std::string::npos) return "the application list names the old folder";
    const json streams = Api({"GET", "stream/list/" + film.item});
    if (!streams.is_object() || streams.value("code", -1) != 0) return "stream/list: " + streams.dump();
    if (streams.dump().find(oldPath) != std::string::npos) return "the application stream list names the old folder";
    const auto [status, players] =
        JellyfinGet(playerToken, "/Users/" + userId + "/Items?ParentId=" + library +
                                     "&Recursive=true&IncludeItemTypes=Movie,Video&Fields=Path,MediaSources");
    if (status != 200 || !players.is_object() || players["Items"].size() != 2)
      return "Jellyfin list " + std::to_string(status) + ": " + players.dump();
    if (players.dump().find(oldPath) != std::string::npos) return "the Jellyfin list names the old folder";
    return "";
  };
  std::string why;
  const bool followed = testsupport::Eventually(
      [&] {
        if (const auto paths = Catalogue(library);
            paths != std::set<std::string>{film.to.string(), titles[1].to.string()}) {
          why = "catalogued: " + ::testing::PrintToString(paths);
          return false;
        }
        for (const auto& t : titles) {
          if (why = Unfollowed(t, playerToken, userId, oldPath); !why.empty()) return false;
        }
        if (why = unserved(); !why.empty()) return false;
        why = listedAtOldPath();
        return why.empty();
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(followed) << why << "\n" << server_->Log();
  EXPECT_EQ(Titles(library), (std::set<std::string>{titles[0].item, titles[1].item}));
  const std::string log = server_->Log();
  std::cout << "[ changes  ] the folder's move seen only by its first half: "
            << (log.find("fmonitor dir moved into the new folder") != std::string::npos ? "yes" : "no") << "\n";
}

// A subtitle file belongs to the videos of its folder whose names it takes:
// moved alone to sit beside another video under that video's name, or left
// in place while two videos swap names, each video serves its own subtitle
// in both APIs soon after the change, and the old owner serves none of it.
TEST_F(LibraryChangesE2e, SubtitlesFollowTheNamesOfTheirVideosInBothApis) {
  json init = InitSystem(1);
  ASSERT_EQ(init["code"], 0) << init.dump();

  const fs::path lib = dir_.Path() / "library";
  const auto cue = [](const std::string& text) { return "1\n00:00:01,000 --> 00:00:02,000\n" + text + "\n"; };
  for (const char* f :
       {"Clips/alpha.mkv", "Clips/gamma.mkv", "Other/beta.mkv", "Other/delta.mkv", "Swap/one.mkv", "Swap/two.mkv"})
    ASSERT_TRUE(MakeVideo(lib / f));
  testsupport::WriteFile((lib / "Clips/alpha.en.srt").string(), cue("Alpha"));
  testsupport::WriteFile((lib / "Swap/one.srt").string(), cue("One"));
  testsupport::WriteFile((lib / "Swap/two.srt").string(), cue("Two"));

  json created =
      Api({"PUT", "mdb/create",
           json{{"name", "Home"}, {"category", "TV"}, {"dir_list", {lib.string()}}, {"skip_filesize", 0}}.dump()});
  ASSERT_EQ(created["code"], 0) << created.dump();
  const std::string library = created["data"]["guid"];
  ASSERT_TRUE(Settled(library));
  const std::string appToken = AppToken();
  const std::string playerToken = PlayerLogin();
  ASSERT_FALSE(appToken.empty());
  ASSERT_FALSE(playerToken.empty());
  const httplib::Headers app{{"Authorization", appToken}};

  auto one = [&](const std::string& sql, const std::vector<std::string>& args) {
    auto rows = Column(sql, args);
    return rows.size() == 1 ? rows.front() : std::string();
  };
  // The texts of the subtitle files the video at `file` serves: through the
  // application API's stream list and subtitle download, and through the
  // Jellyfin item's media streams and subtitle route. Unreadable answers
  // show as such, so a wrong answer never looks like a right one.
  using Served = std::multiset<std::string>;
  auto appServed = [&](const fs::path& file) {
    Served out;
    const std::string item = one("SELECT item_guid FROM item_media WHERE path = ?", {file.string()});
    if (item.empty()) return Served{"<no media row>"};
    const json list = Api({"GET", "stream/list/" + item});
    if (!list.is_object() || list.value("code", -1) != 0) return Served{"<no stream list: " + list.dump() + ">"};
    for (const auto& s : list["data"]["subtitle_streams"]) {
      if (s.value("is_external", 0) != 1) continue;
      out.insert(Fetch("/v/api/v1/subtitle/dl/" + s.value("guid", ""), app));
    }
    return out;
  };
  auto jellyfinServed = [&](const fs::path& file) {
    Served out;
    const std::string media = one("SELECT guid FROM item_media WHERE path = ?", {file.string()});
    const std::string item = one("SELECT item_guid FROM item_media WHERE guid = ?", {media});
    if (media.empty()) return Served{"<no media row>"};
    auto r = server_->Tcp().Get("/Items/" + media, Player(playerToken));
    const json answer = r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
    if (!answer.is_object() || !answer.contains("MediaSources")) return Served{"<no item>"};
    for (const auto& s : answer["MediaSources"][0]["MediaStreams"]) {
      if (s.value("Type", "") != "Subtitle" || !s.value("IsExternal", false)) continue;
      out.insert(Fetch(
          "/Videos/" + media + "/" + item + "/Subtitles/" + std::to_string(s.value("Index", -1)) + "/0/Stream.srt",
          Player(playerToken)));
    }
    return out;
  };
  // Why the videos do not serve what they should yet; "" once they all do.
  auto wrong = [&](const std::vector<std::pair<fs::path, Served>>& want) -> std::string {
    for (const auto& [file, texts] : want) {
      Served app, jellyfin;
      for (const auto& t : texts) {
        app.insert("200 " + t);
        jellyfin.insert("206 " + t);
      }
      if (auto got = appServed(file); got != app)
        return file.filename().string() + " in the application API: " + ::testing::PrintToString(got);
      if (auto got = jellyfinServed(file); got != jellyfin)
        return file.filename().string() + " in the Jellyfin API: " + ::testing::PrintToString(got);
    }
    return "";
  };
  std::string why;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        why = wrong({{lib / "Clips/alpha.mkv", {cue("Alpha")}},
                     {lib / "Other/beta.mkv", {}},
                     {lib / "Swap/one.mkv", {cue("One")}},
                     {lib / "Swap/two.mkv", {cue("Two")}}});
        return why.empty();
      },
      std::chrono::seconds(90)))
      << why;
  const std::string chosen =
      one("SELECT s.guid FROM media_stream s JOIN item_media m ON m.guid = s.media_guid WHERE m.path = ? AND "
          "s.codec_type = 'subtitle' AND s.is_external = 1",
          {(lib / "Clips/alpha.mkv").string()});
  ASSERT_FALSE(chosen.empty());

  struct Change {
    const char* name;
    std::function<void()> make;
    std::vector<std::pair<fs::path, Served>> want;
  };
  const std::vector<Change> changes = {
      {"subtitle moved alone beside another video, under its name",
       [&] { fs::rename(lib / "Clips/alpha.en.srt", lib / "Other/beta.en.srt"); },
       {{lib / "Other/beta.mkv", {cue("Alpha")}}, {lib / "Clips/alpha.mkv", {}}, {lib / "Other/delta.mkv", {}}}},
      {"two videos swapped by name, their subtitles left in place",
       [&] {
         fs::rename(lib / "Swap/one.mkv", lib / "Swap/t.mkv");
         fs::rename(lib / "Swap/two.mkv", lib / "Swap/one.mkv");
         fs::rename(lib / "Swap/t.mkv", lib / "Swap/two.mkv");
       },
       {{lib / "Swap/one.mkv", {cue("One")}}, {lib / "Swap/two.mkv", {cue("Two")}}}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.make();
    const auto start = std::chrono::steady_clock::now();
    const bool followed = testsupport::Eventually(
        [&] {
          why = wrong(c.want);
          return why.empty();
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(followed) << why;
    std::cout << "[ changes  ] " << c.name << ": followed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
  }
  // The moved file kept its row: a subtitle chosen by its id stays chosen.
  EXPECT_EQ(one("SELECT guid FROM media_stream WHERE filepath = ?", {(lib / "Other/beta.en.srt").string()}), chosen);

  // A scan of the library afterwards keeps it all so.
  json scan = Api({"POST", "mdb/scan/" + library, "{}"});
  EXPECT_TRUE(scan.is_object() && scan.value("code", -1) == 0) << scan.dump();
  ASSERT_TRUE(Settled(library));
  EXPECT_EQ(wrong({{lib / "Other/beta.mkv", {cue("Alpha")}},
                   {lib / "Clips/alpha.mkv", {}},
                   {lib / "Swap/one.mkv", {cue("One")}},
                   {lib / "Swap/two.mkv", {cue("Two")}}}),
            "");
}

// A library's root renamed away and a link of its name put in its place,
// leading to another folder of the share: with the folder monitor
// on and off, nothing there is served, handed to the media service,
// catalogued or deleted, and nothing of the library leaves the catalogue,
// until the library is saved again; then the library, its root a link, plays
// from the new place.
class SwappedRootE2e : public LibraryChangesE2e, public ::testing::WithParamInterface<int> {};

TEST_P(SwappedRootE2e, NothingMovesWithTheRootUntilTheLibraryIsSavedAgain) {
  const bool monitored = GetParam() == 1;
  json init = InitSystem(GetParam());
  ASSERT_EQ(init["code"], 0) << init.dump();

  const fs::path root = dir_.Path() / "library" / "Films", away = dir_.Path() / "library" / "Films.away";
  // Beside the library in the share the app may read, so that only the
  // library's own check stands between a player and it.
  const fs::path elsewhere = dir_.Path() / "library" / "Private";
  for (const char* name : {"Harbour/harbour.mkv", "Quay/quay.mkv", "Gone/gone.mkv"})
    ASSERT_TRUE(MakeVideo(root / name));
  const std::string library = NewLibrary("Films", "Others", root);
  ASSERT_FALSE(library.empty());
  const std::set<std::string> catalogued = {(root / "Harbour/harbour.mkv").string(), (root / "Quay/quay.mkv").string(),
                                            (root / "Gone/gone.mkv").string()};
  ASSERT_TRUE(testsupport::Eventually([&] { return Catalogue(library) == catalogued; }, std::chrono::seconds(60)))
      << ::testing::PrintToString(Catalogue(library));
  const auto guidOf = [&](const char* name, const char* column) {
    return One(std::string("SELECT ") + column + " FROM item_media WHERE path = ?", {(root / name).string()});
  };
  const std::string harbourItem = guidOf("Harbour/harbour.mkv", "item_guid");
  const std::string quay = guidOf("Quay/quay.mkv", "guid"), quayItem = guidOf("Quay/quay.mkv", "item_guid");
  ASSERT_FALSE(harbourItem.empty());
  ASSERT_FALSE(quay.empty());
  const std::string appToken = AppToken(), playerToken = PlayerLogin();
  ASSERT_FALSE(playerToken.empty());
  const auto status = [](const std::string& fetched) { return fetched.substr(0, fetched.find(' ')); };
  const auto jellyfinBytes = [&] {
    return status(Fetch("/Videos/" + quay + "/stream?MediaSourceId=" + quayItem, Player(playerToken)));
  };
  const auto appBytes = [&] { return status(Fetch("/v/api/v1/media/range/" + quay, {{"Authorization", appToken}})); };
  const auto code = [](const json& answer) { return answer.is_object() ? answer.value("code", -1000) : -1000; };
  const auto play = [&] { return code(Api({"POST", "play/play", json{{"media_guid", quay}}.dump()})); };
  const auto download = [&] {
    return code(Api({"PUT", "download/task", json{{"media_guid", quay}, {"resolution", "720p"}, {"type", 0}}.dump()}));
  };
  ASSERT_EQ(play(), 0) << "the library plays before the swap";

  // The folder it is swapped for: files of the same names, and one more.
  fs::create_directories(elsewhere / "Harbour");
  fs::create_directories(elsewhere / "Quay");
  fs::copy_file(root / "Harbour/harbour.mkv", elsewhere / "Harbour/harbour.mkv");
  fs::copy_file(root / "Quay/quay.mkv", elsewhere / "Quay/quay.mkv");
  ASSERT_TRUE(MakeVideo(elsewhere / "Secret/secret.mkv"));
  const std::size_t journalBefore = platform_->JournalSize();
  fs::rename(root, away);
  fs::create_directory_symlink(elsewhere, root);

  EXPECT_EQ(jellyfinBytes(), "404");
  EXPECT_EQ(appBytes(), "404");
  EXPECT_EQ(play(), -16);
  EXPECT_EQ(download(), -16);
  if (monitored) {
    // The watch still names what lies in the old folder by the library's
    // path: its removal is no removal from the library.
    fs::remove(away / "Gone/gone.mkv");
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          return server_->Log().find("of " + (root / "Gone/gone.mkv").string() + " dropped") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << server_->Log();
  }
  // A scan of the library alone has nothing it may scan: refused, not
  // answered done. The scan of every library passes its folder by, and its
  // data check keeps every row.
  EXPECT_EQ(code(Api({"POST", "mdb/scan/" + library, "{}"})), -16);
  ASSERT_EQ(code(Api({"POST", "mdb/scanall", "{}"})), 0);
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        const json running = Api({"GET", "task/running"});
        return running.is_object() && running.value("code", -1) == 0 && running["data"].empty();
      },
      std::chrono::seconds(120)));
  ASSERT_TRUE(Settled(library));
  EXPECT_EQ(Catalogue(library), catalogued) << "the scan catalogued or removed something";
  json removed = Api({"DELETE", "item/" + harbourItem, json{{"delete_file", 1}}.dump()});
  EXPECT_TRUE(fs::exists(elsewhere / "Harbour/harbour.mkv")) << removed.dump();
  const auto journal = platform_->Journal();
  for (std::size_t i = journalBefore; i < journal.size(); ++i) {
    EXPECT_EQ(journal[i].dump().find(elsewhere.string()), std::string::npos) << journal[i].dump();
  }
  const std::string warned = "was " + root.string() + " when the library was saved and leads to " + elsewhere.string();
  EXPECT_NE(server_->Log().find(warned), std::string::npos) << server_->Log();

  // Saved again, the library (its root now a link) plays from where it leads.
  json saved =
      Api({"POST", "mdb/" + library,
           json{{"guid", library}, {"name", "Films"}, {"category", "Others"}, {"dir_list", {root.string()}}}.dump()});
  ASSERT_EQ(code(saved), 0) << saved.dump();
  EXPECT_EQ(jellyfinBytes(), "206");
  EXPECT_EQ(appBytes(), "206");
  EXPECT_EQ(play(), 0);
  const auto after = platform_->Journal();
  EXPECT_TRUE(std::ranges::any_of(after, [&](const json& line) {
    return line.dump().find((elsewhere / "Quay/quay.mkv").string()) != std::string::npos;
  })) << "the new place was not handed over under its real name";
}

INSTANTIATE_TEST_SUITE_P(Monitor, SwappedRootE2e, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 1 ? "On" : "Off"; });

// Titles whose names change while nobody watched (folder monitor off), each
// with a favourite and a position, the films with a poster: what each user
// mark is checked against in both APIs after the scan that follows.
class UnwatchedTitlesE2e : public LibraryChangesE2e {
 protected:
  static constexpr std::int64_t kPosition = 12;  // seconds, of videos of 20 s or more

  // A title as the user left it: its item, file, type and poster.
  struct Title {
    const char* what = "";
    bool film = false;
    std::string item{}, media{}, type{}, jellyfinType{}, posters{};
    bool posterOnDisk = false;
  };

  // The library over `lib_` once its `files` files are catalogued, and a
  // player's session.
  void Begin(std::size_t files) {
    json init = InitSystem(0);
    ASSERT_EQ(init["code"], 0) << init.dump();
    library_ = LibraryOfFiles(lib_, files);
    ASSERT_FALSE(library_.empty());
    std::tie(playerToken_, userId_) = PlayerSession();
    ASSERT_FALSE(userId_.empty());
  }
  std::pair<int, json> Jellyfin(const std::string& path) { return JellyfinGet(playerToken_, path); }
  int Image(const std::string& item) {
    auto r = server_->Tcp().Get("/Items/" + item + "/Images/Primary", Player(playerToken_));
    return r ? r->status : 0;
  }
  // The poster's file in the metadata folder; "" when there is none.
  std::string PosterFile(const std::string& posters) {
    if (posters.empty()) return "";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_.Path() / "meta", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().string().ends_with(posters)) return it->path().string();
    return "";
  }
  // The title at `file` marked as a favourite with a position; a film's
  // poster is waited for (downloaded after its scan) until it is served.
  Title Mark(const fs::path& file, const char* what, const std::string& type) {
    Title t{.what = what, .film = type == "Movie"};
    t.media = One("SELECT guid FROM item_media WHERE path = ?", {file.string()});
    t.item = One("SELECT item_guid FROM item_media WHERE guid = ?", {t.media});
    t.type = One("SELECT type FROM item WHERE guid = ?", {t.item});
    EXPECT_EQ(t.type, type) << what << "\n" << server_->Log();
    EXPECT_EQ(Api({"PUT", "item/favorite", json{{"item_guid", t.item}}.dump()})["code"], 0);
    EXPECT_EQ(Api({"POST", "play/record",
                   json{{"item_guid", t.item}, {"media_guid", t.media}, {"ts", kPosition}}.dump()})["code"],
              0);
    const auto [status, answer] = Jellyfin("/Users/" + userId_ + "/Items/" + t.item);
    EXPECT_EQ(status, 200) << what;
    t.jellyfinType = answer.value("Type", "");
    if (t.film) {
      EXPECT_TRUE(testsupport::Eventually(
          [&] {
            t.posters = One("SELECT posters FROM item WHERE guid = ?", {t.item});
            return !t.posters.empty() && Image(t.item) == 200;
          },
          std::chrono::seconds(30)))
          << what << "'s poster is not served: " << t.posters;
    }
    t.posters = One("SELECT posters FROM item WHERE guid = ?", {t.item});
    t.posterOnDisk = !PosterFile(t.posters).empty();
    EXPECT_TRUE(t.posterOnDisk || !t.film) << what;
    return t;
  }
  // Why `t` does not stand at `file` as the user left it; "" when it does.
  // `sameFile`: its media row too (else another row of its item, as a
  // merge by the file's hash makes one).
  std::string Unkept(const Title& t, const fs::path& file, bool sameFile = true) {
    const auto rows = Column("SELECT item_guid FROM item_media WHERE path = ?", {file.string()});
    if (rows != std::vector<std::string>{t.item}) return "items at its bytes' name: " + ::testing::PrintToString(rows);
    const std::string media = One("SELECT guid FROM item_media WHERE path = ?", {file.string()});
    if (sameFile && media != t.media) return "another media row";
    if (One("SELECT type FROM item WHERE guid = ?", {t.item}) != t.type) return "type changed";
    if (One("SELECT posters FROM item WHERE guid = ?", {t.item}) != t.posters) return "poster changed";
    if (t.posterOnDisk && PosterFile(t.posters).empty()) return "poster file gone";
    if (t.film && Image(t.item) != 200) return "poster not served";
    const json detail = Api({"GET", "item/" + t.item});
    if (!detail.is_object() || detail.value("code", -1) != 0) return "application item: " + detail.dump();
    if (detail["data"].value("is_favorite", 0) != 1) return "application item not a favourite";
    if (detail["data"].value("watched_ts", std::int64_t{-1}) != kPosition)
      return "application item position: " + detail["data"].dump();
    const auto [itemStatus, item] = Jellyfin("/Users/" + userId_ + "/Items/" + t.item);
    if (itemStatus != 200 || item.value("Type", "") != t.jellyfinType)
      return "Jellyfin item " + std::to_string(itemStatus) + " " + item.value("Type", "");
    const auto [fileStatus, answer] = Jellyfin("/Users/" + userId_ + "/Items/" + media);
    if (fileStatus != 200) return "Jellyfin file " + std::to_string(fileStatus);
    if (answer["UserData"].value("PlaybackPositionTicks", std::int64_t{-1}) != kPosition * 10000000)
      return "Jellyfin file position: " + answer["UserData"].dump();
    return "";
  }
  void Scan() {
    ASSERT_EQ(Api({"POST", "mdb/scan/" + library_, "{}"})["code"], 0);
    ASSERT_TRUE(Settled(library_));
  }
  bool ItemExists(const std::string& item) { return !One("SELECT guid FROM item WHERE guid = ?", {item}).empty(); }

  fs::path lib_ = dir_.Path() / "library" / "Films";
  std::string library_, playerToken_, userId_;
};

// Names swapped while nobody watched, then a scan: a recognised film and a
// plain video trade names through a temporary one, and each title follows
// its bytes, keeping its item, type, favourite, position and poster in both
// APIs; swapped back, the same. The scan meets the two files in either
// order (the walk is lexical, the scrapes one at a time; or as the default
// number of scrape workers takes them, a few rounds), and the film is known
// to the metadata service by its file hash or by its first name only (so
// that a second identification of its bytes under the other name would lose
// it). A copy of the film still joins it as another version; a copy of the
// plain video stays its own item.
struct UnwatchedSwap {
  const char* name;
  bool byHash;      // the film is known by its file hash (else by its first name)
  bool plainFirst;  // the plain video's name comes first in the walk
  int concurrency;  // scrapes at once (0: the default)
  int rounds;       // swaps, each followed by a scan
};

class UnwatchedSwapE2e : public UnwatchedTitlesE2e, public ::testing::WithParamInterface<UnwatchedSwap> {
 protected:
  void SetUp() override {
    identifiesTitles_ = true;
    scrapConcurrency_ = GetParam().concurrency;
    film_ = lib_ / (GetParam().byHash ? "Film reel.mkv" : "The.Lattice.1999.1080p.mkv");
    plain_ = lib_ / (GetParam().plainFirst ? "Beach day.mkv" : "Winter walk.mkv");
    ASSERT_EQ(plain_.filename() < film_.filename(), GetParam().plainFirst);
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed (scripts/install-deps)";
    // Made before the stand-ins start, which must know the film's hash.
    ASSERT_TRUE(MakeVideo(film_, 20));
    ASSERT_TRUE(MakeVideo(plain_, 24));
    if (GetParam().byHash) {
      const auto hash = util::GetBlockHash(film_.string());
      ASSERT_TRUE(hash.has_value());
      fileHashes_[*hash] = {{"movie", "m-603"}};
    }
    LibraryChangesE2e::SetUp();
  }
  fs::path film_, plain_;
};

TEST_P(UnwatchedSwapE2e, BothTitlesFollowTheirBytesInBothApis) {
  ASSERT_NO_FATAL_FAILURE(Begin(2));
  const Title film = Mark(film_, "the film", "Movie");
  const Title plain = Mark(plain_, "the plain video", "Video");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(Unkept(film, film_), "");
  ASSERT_EQ(Unkept(plain, plain_), "");

  for (int round = 1; round <= GetParam().rounds; ++round) {
    SCOPED_TRACE("swap " + std::to_string(round));
    const fs::path through = lib_ / "t.mkv";
    fs::rename(film_, through);
    fs::rename(plain_, film_);
    fs::rename(through, plain_);
    ASSERT_NO_FATAL_FAILURE(Scan());
    const bool swapped = round % 2 == 1;
    EXPECT_EQ(Catalogue(library_), (std::set<std::string>{film_.string(), plain_.string()}));
    EXPECT_EQ(Unkept(film, swapped ? plain_ : film_), "") << server_->Log();
    EXPECT_EQ(Unkept(plain, swapped ? film_ : plain_), "") << server_->Log();
  }
  if (GetParam().rounds % 2 == 1) return;

  // Controls: a copy of the film is another version of it; a copy of the
  // plain video a new item of its own.
  const fs::path filmCopy = lib_ / "Copies" / "reel copy.mkv", plainCopy = lib_ / "Copies" / "walk copy.mkv";
  fs::create_directories(filmCopy.parent_path());
  fs::copy_file(film_, filmCopy);
  fs::copy_file(plain_, plainCopy);
  ASSERT_NO_FATAL_FAILURE(Scan());
  EXPECT_EQ(One("SELECT item_guid FROM item_media WHERE path = ?", {filmCopy.string()}), film.item);
  const std::string copyItem = One("SELECT item_guid FROM item_media WHERE path = ?", {plainCopy.string()});
  EXPECT_FALSE(copyItem.empty());
  EXPECT_NE(copyItem, plain.item);
  EXPECT_EQ(Unkept(film, film_), "");
  EXPECT_EQ(Unkept(plain, plain_), "");
}

INSTANTIATE_TEST_SUITE_P(Orders, UnwatchedSwapE2e,
                         ::testing::Values(UnwatchedSwap{"ByHashPlainFirst", true, true, 1, 2},
                                           UnwatchedSwap{"ByHashFilmFirst", true, false, 1, 2},
                                           UnwatchedSwap{"ByNamePlainFirst", false, true, 1, 2},
                                           UnwatchedSwap{"ByNameFilmFirst", false, false, 1, 2},
                                           UnwatchedSwap{"ByNameDefaultWorkers", false, false, 0, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A recognised film known to the metadata service by its name only, renamed
// while nobody watched, then a scan: the new name joins the film's item by
// the file's hash, keeping its guid, favourite, position and poster in both
// APIs, whichever name the walk meets first; renamed back, the same; and
// the same when a plain video takes the film's old name meanwhile (the
// plain video itself, renamed while nobody watched, is a new item).
struct UnwatchedRename {
  const char* name;
  bool newFirst;  // the new name comes before the old one in the walk
};

class UnwatchedRenameE2e : public UnwatchedTitlesE2e, public ::testing::WithParamInterface<UnwatchedRename> {
 protected:
  void SetUp() override {
    identifiesTitles_ = true;
    scrapConcurrency_ = 1;
    film_ = lib_ / "The.Lattice.1999.1080p.mkv";
    renamed_ = lib_ / (GetParam().newFirst ? "A new name.mkv" : "Z new name.mkv");
    plain_ = lib_ / "Plain clip.mkv";
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed (scripts/install-deps)";
    ASSERT_TRUE(MakeVideo(film_, 20));
    ASSERT_TRUE(MakeVideo(plain_, 24));
    LibraryChangesE2e::SetUp();
  }
  fs::path film_, renamed_, plain_;
};

TEST_P(UnwatchedRenameE2e, TheFilmKeepsItsItemAndMarksInBothApis) {
  ASSERT_NO_FATAL_FAILURE(Begin(2));
  const Title film = Mark(film_, "the film", "Movie");
  ASSERT_FALSE(HasFailure());

  fs::rename(film_, renamed_);
  ASSERT_NO_FATAL_FAILURE(Scan());
  EXPECT_EQ(Catalogue(library_), (std::set<std::string>{renamed_.string(), plain_.string()}));
  EXPECT_EQ(Unkept(film, renamed_, false), "") << server_->Log();

  SCOPED_TRACE("renamed back");
  fs::rename(renamed_, film_);
  ASSERT_NO_FATAL_FAILURE(Scan());
  EXPECT_EQ(Catalogue(library_), (std::set<std::string>{film_.string(), plain_.string()}));
  EXPECT_EQ(Unkept(film, film_, false), "") << server_->Log();

  SCOPED_TRACE("renamed while a plain video takes its old name");
  fs::rename(film_, renamed_);
  fs::rename(plain_, film_);
  ASSERT_NO_FATAL_FAILURE(Scan());
  EXPECT_EQ(Catalogue(library_), (std::set<std::string>{renamed_.string(), film_.string()}));
  EXPECT_EQ(Unkept(film, renamed_, false), "") << server_->Log();
  const std::string atOldName = One("SELECT item_guid FROM item_media WHERE path = ?", {film_.string()});
  EXPECT_NE(atOldName, film.item);
  EXPECT_EQ(One("SELECT type FROM item WHERE guid = ?", {atOldName}), "Video");
}

INSTANTIATE_TEST_SUITE_P(Orders, UnwatchedRenameE2e,
                         ::testing::Values(UnwatchedRename{"NewNameFirst", true},
                                           UnwatchedRename{"OldNameFirst", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two films and a plain video rotate names while nobody watched (each one's
// bytes take the next one's name), then a scan: no item is deleted and each
// title, with its marks, stands at its bytes, whichever way they rotated;
// rotated back, the same.
struct UnwatchedRotation {
  const char* name;
  bool forward;  // each name's bytes go to the next name in the walk (else the previous)
};

// A plain video and two films whose names rotate, scraped one at a time.
class RotatedTitlesE2e : public UnwatchedTitlesE2e {
 protected:
  void SetUp() override {
    identifiesTitles_ = true;
    scrapConcurrency_ = 1;
    files_ = {lib_ / "Plain clip.mkv", lib_ / "The.Lattice.1999.1080p.mkv", lib_ / "月光港湾.2005.mkv"};
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed (scripts/install-deps)";
    for (std::size_t i = 0; i < files_.size(); ++i) ASSERT_TRUE(MakeVideo(files_[i], 20 + 4 * static_cast<int>(i)));
    LibraryChangesE2e::SetUp();
  }
  // Each file's bytes take the name `step` places on (mod the count).
  void Rotate(std::size_t step) {
    const std::size_t n = files_.size();
    const fs::path through = lib_ / "t.mkv";
    // Backwards along the cycle, through a temporary name.
    std::size_t at = 0;
    fs::rename(files_[at], through);
    for (std::size_t k = 1; k < n; ++k) {
      const std::size_t from = (at + n - step) % n;
      fs::rename(files_[from], files_[at]);
      at = from;
    }
    fs::rename(through, files_[at]);
  }
  std::vector<fs::path> files_;
};

class UnwatchedRotationE2e : public RotatedTitlesE2e, public ::testing::WithParamInterface<UnwatchedRotation> {};

TEST_P(UnwatchedRotationE2e, NoTitleIsDeletedAndEachStaysAtItsBytes) {
  ASSERT_NO_FATAL_FAILURE(Begin(3));
  const std::vector<Title> titles = {Mark(files_[0], "the plain video", "Video"),
                                     Mark(files_[1], "the first film", "Movie"),
                                     Mark(files_[2], "the second film", "Movie")};
  ASSERT_FALSE(HasFailure());
  const std::size_t n = files_.size(), step = GetParam().forward ? 1 : n - 1;
  for (const auto& [round, shift] : {std::pair{"rotated", step}, std::pair{"rotated back", std::size_t{0}}}) {
    SCOPED_TRACE(round);
    Rotate(shift == 0 ? n - step : step);
    ASSERT_NO_FATAL_FAILURE(Scan());
    EXPECT_EQ(Catalogue(library_).size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(ItemExists(titles[i].item)) << titles[i].what << "\n" << server_->Log();
      EXPECT_EQ(Unkept(titles[i], files_[(i + shift) % n]), "") << titles[i].what << "\n" << server_->Log();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, UnwatchedRotationE2e,
                         ::testing::Values(UnwatchedRotation{"Forward", true}, UnwatchedRotation{"Backward", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same rotation, its scan held (by the server's test seam) at the moment
// its pairing kept a displaced row for the scan's end: while the row waits,
// neither API names a path that is not a file on disk; and with the server
// killed there, as a power cut stops it, and started again, the next scan
// leaves every title at its bytes with its marks in both APIs, which list
// the files on disk and nothing else.
class KeptRowE2e : public RotatedTitlesE2e {
 protected:
  void SetUp() override {
    fs::create_directories(hold_);
    serverEnvironment_["ZELK_TEST_HOLD_KEPT_ROW"] = hold_.string();
    RotatedTitlesE2e::SetUp();
  }
  std::set<std::string> OnDisk() const { return VideosOnDisk(lib_); }
  // The titles marked, rotated one place on, and a scan begun that is held
  // once its pairing kept a row.
  std::vector<Title> RotatedAndHeld() {
    std::vector<Title> titles = {Mark(files_[0], "the plain video", "Video"),
                                 Mark(files_[1], "the first film", "Movie"),
                                 Mark(files_[2], "the second film", "Movie")};
    Rotate(1);
    EXPECT_EQ(Api({"POST", "mdb/scan/" + library_, "{}"})["code"], 0);
    EXPECT_TRUE(testsupport::Eventually([&] { return fs::exists(hold_ / "kept"); }, std::chrono::seconds(120)))
        << "no row was kept\n"
        << server_->Log();
    return titles;
  }
  // Each title at the name its bytes took, with its marks, and both APIs
  // listing the files on disk and nothing else.
  void ExpectKept(const std::vector<Title>& titles) {
    EXPECT_EQ(Catalogue(library_), OnDisk());
    for (std::size_t i = 0; i < titles.size(); ++i)
      EXPECT_EQ(Unkept(titles[i], files_[(i + 1) % files_.size()]), "") << titles[i].what << "\n" << server_->Log();
    EXPECT_EQ(ListsApartFromDisk(library_, playerToken_, userId_, OnDisk()), "");
    // Here each file is a title of its own: the totals count the files.
    const auto [status, players] =
        Jellyfin("/Users/" + userId_ + "/Items?ParentId=" + library_ + "&Recursive=true&IncludeItemTypes=Movie,Video");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(players.value("TotalRecordCount", std::int64_t{-1}), static_cast<std::int64_t>(OnDisk().size()));
    const json app =
        Api({"POST", "item/list",
             json{{"ancestor_guid", library_}, {"tags", {{"type", {"Movie", "Video"}}}}, {"page_size", 50}, {"page", 1}}
                 .dump()});
    EXPECT_EQ(app["data"].value("total", std::int64_t{-1}), static_cast<std::int64_t>(OnDisk().size())) << app.dump();
  }

  fs::path hold_ = dir_.Path() / "hold";
};

TEST_F(KeptRowE2e, WhileARowWaitsNeitherApiNamesAPathNotOnDisk) {
  ASSERT_NO_FATAL_FAILURE(Begin(3));
  const auto titles = RotatedAndHeld();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(ListsApartFromDisk(library_, playerToken_, userId_, OnDisk(), Listing::NoPathOffDisk), "");
  testsupport::WriteFile((hold_ / "go").string(), "");
  ASSERT_TRUE(Settled(library_));
  ExpectKept(titles);
}

TEST_F(KeptRowE2e, ARowKeptByAKilledScanIsTakenOverByTheNextScan) {
  ASSERT_NO_FATAL_FAILURE(Begin(3));
  const auto titles = RotatedAndHeld();
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(KillAndRestart({"ZELK_TEST_HOLD_KEPT_ROW"}));
  std::tie(playerToken_, userId_) = PlayerSession();
  ASSERT_FALSE(userId_.empty());
  ASSERT_NO_FATAL_FAILURE(Scan());
  ExpectKept(titles);
}

// A player's look between a swap made while nobody watched and the scan:
// Jellyfin's PlaybackInfo or the application's stream list of one title, of
// the other, or of both, finds the file changed and probes it. The rows keep
// what the scan judged, so the scan still pairs the two files: each title
// ends at its own bytes, with its own bytes' length in both APIs.
TEST_F(IdentifyingLibraryChangesE2e, ALookBeforeTheScanLeavesEachTitleAtItsBytesWithTheirLength) {
  json init = InitSystem(0);
  ASSERT_EQ(init["code"], 0) << init.dump();
  const fs::path lib = dir_.Path() / "library" / "Films";
  struct Title {
    const char* what;
    fs::path name;
    int seconds;
    std::string media{}, item{};
    fs::path at{};  // where its bytes lie
  };
  Title titles[] = {{"the film", lib / "The.Lattice.1999.1080p.mkv", 20},
                    {"the plain video", lib / "Beach day.mkv", 24}};
  for (Title& t : titles) {
    ASSERT_TRUE(MakeVideo(t.name, t.seconds));
    t.at = t.name;
  }
  const std::string library = LibraryOfFiles(lib, 2);
  ASSERT_FALSE(library.empty());
  const auto [playerToken, userId] = PlayerSession();
  ASSERT_FALSE(userId.empty());
  for (Title& t : titles) {
    t.media = One("SELECT guid FROM item_media WHERE path = ?", {t.name.string()});
    t.item = One("SELECT item_guid FROM item_media WHERE guid = ?", {t.media});
    ASSERT_FALSE(t.item.empty()) << t.what;
  }
  ASSERT_EQ(One("SELECT type FROM item WHERE guid = ?", {titles[0].item}), "Movie") << server_->Log();

  enum Look { None, PlaybackInfo, StreamList };
  const auto look = [&](const Title& t, Look how) {
    if (how == PlaybackInfo) {
      const auto [status, answer] = JellyfinGet(playerToken, "/Items/" + t.media + "/PlaybackInfo");
      EXPECT_EQ(status, 200) << t.what << " " << answer.dump();
    } else if (how == StreamList) {
      const json answer = Api({"GET", "stream/list/" + t.item});
      EXPECT_EQ(answer.value("code", -1), 0) << t.what << " " << answer.dump();
    }
  };
  const auto looksLogged = [&](const Title& t) {
    const std::string log = server_->Log(), line = "media file changed, update media info: " + t.media;
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // Why a title does not stand at its bytes with their length in both APIs;
  // "" when it does.
  const auto unkept = [&](const Title& t) -> std::string {
    if (const std::string at = One("SELECT path FROM item_media WHERE guid = ?", {t.media}); at != t.at.string())
      return "its row stands at " + at;
    if (One("SELECT item_guid FROM item_media WHERE guid = ?", {t.media}) != t.item) return "another item";
    const std::string probed =
        One("SELECT max(duration) FROM media_stream WHERE media_guid = ? AND codec_type = 'video'", {t.media});
    if (probed != std::to_string(t.seconds)) return "probed length " + probed;
    const auto [status, file] = JellyfinGet(playerToken, "/Users/" + userId + "/Items/" + t.media);
    if (status != 200 || !file["MediaSources"].is_array() || file["MediaSources"].empty() ||
        file["MediaSources"][0].value("RunTimeTicks", std::int64_t{0}) != t.seconds * std::int64_t{10000000})
      return "Jellyfin file " + std::to_string(status) + " " + file.dump();
    const json answer =
        Api({"POST", "stream", json{{"media_guid", t.media}, {"header", json::object()}, {"ip", "127.0.0.1"}}.dump()});
    if (!answer.is_object() || answer.value("code", -1) != 0 ||
        answer["data"]["video_stream"].value("duration", std::int64_t{0}) != t.seconds)
      return "application stream " + answer.dump();
    return "";
  };
  for (const Title& t : titles) ASSERT_EQ(unkept(t), "") << t.what;

  const struct {
    const char* name;
    Look film, plain;
  } rounds[] = {
      {"the film looked at by PlaybackInfo", PlaybackInfo, None},
      {"the plain video looked at by its stream list", None, StreamList},
      {"both looked at, the film by its stream list", StreamList, PlaybackInfo},
      {"both looked at, the film by PlaybackInfo", PlaybackInfo, StreamList},
  };
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.name);
    const fs::path through = lib / "t.mkv";
    fs::rename(titles[0].at, through);
    fs::rename(titles[1].at, titles[0].at);
    fs::rename(through, titles[1].at);
    std::swap(titles[0].at, titles[1].at);
    for (const auto& [t, how] : {std::pair{&titles[0], r.film}, std::pair{&titles[1], r.plain}}) {
      const std::size_t before = looksLogged(*t);
      look(*t, how);
      if (how != None) {
        EXPECT_EQ(looksLogged(*t), before + 1) << t->what << ": the look found no change";
      }
    }
    ASSERT_EQ(Api({"POST", "mdb/scan/" + library, "{}"})["code"], 0);
    ASSERT_TRUE(Settled(library));
    for (const Title& t : titles) {
      std::string why;
      EXPECT_TRUE(testsupport::Eventually([&] { return (why = unkept(t)).empty(); }, std::chrono::seconds(60)))
          << t.what << ": " << why << "\n"
          << server_->Log();
    }
  }
}

}  // namespace
}  // namespace zelk::e2e
