// Changes on disk and through the folder view while the server runs and
// players use the library: a renamed folder plays and serves its subtitle
// through both APIs at once, and a folder removed deep in the tree leaves
// nothing of itself in the folder view, whatever a later scan finds.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library_fixture.h"
#include "support/eventually.h"
#include "support/process.h"

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LibraryChangesE2e : public LibraryE2e {
 protected:
  // A Jellyfin player's token for the administrator.
  std::string PlayerLogin() {
    auto r = server_->Tcp().Post("/Users/AuthenticateByName", Player(""),
                                 json{{"Username", "admin"}, {"Pw", "admin-pw"}}.dump(), "application/json");
    if (!r || r->status != 200) return {};
    return json::parse(r->body, nullptr, false).value("AccessToken", "");
  }
  static httplib::Headers Player(const std::string& token) {
    httplib::Headers h{
        {"X-Emby-Authorization", R"(MediaBrowser Client="Infuse", Device="TV", DeviceId="tv-1", Version="7.0")"}};
    if (!token.empty()) h.emplace("X-Emby-Token", token);
    return h;
  }
  // "<status> <body>" of a GET with a range from the start.
  std::string Fetch(const std::string& path, httplib::Headers h) {
    h.emplace("Range", "bytes=0-");
    auto r = server_->Tcp().Get(path, h);
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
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
  if (init.is_object() && init.contains("message")) GTEST_SKIP() << "no initialisation route yet: " << init.dump();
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

}  // namespace
}  // namespace zelk::e2e
