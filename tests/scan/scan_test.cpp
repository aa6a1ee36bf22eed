// The scan end to end, in process: the generated library (films, a show, a
// second version, a Blu-ray folder, an NFO, a black-listed folder, files at
// and below a library's skip size, Chinese and shell-hostile names) scanned
// through the real pipeline against the stand-ins becomes exactly the
// expected catalogue, probed streams and search hits.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "internal/service/search/search.h"
#include "internal/storage/db/query.h"
#include "internal/storage/media_file.h"
#include "internal/storage/storage.h"
#include "internal/storage/stream.h"
#include "scan/scan_catalogue.h"
#include "support/tempdir.h"

namespace zelk::scantest {
namespace {

using Strings = std::vector<std::string>;
using db::Value;

class ScannedLibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    catalogue_ = &SharedCatalogue();
    dir_ = new testsupport::TempDir;
    library_ = OpenCopy(*catalogue_, dir_->Path()).release();
  }
  static void TearDownTestSuite() {
    indexmgr::Init("");
    delete library_;
    library_ = nullptr;
    delete dir_;
  }

  static std::string File(const std::string& role) { return catalogue_->manifest["files"][role]; }

  static Strings Column(db::Sql sql, const db::Args& args = {}) {
    Strings out;
    auto lease = storage::LibraryDB().Acquire();
    EXPECT_TRUE(lease.has_value());
    if (!lease) return out;
    auto rows = (*lease)->Query(sql, args);
    EXPECT_TRUE(rows.has_value()) << rows.error().Text();
    if (!rows) return out;
    for (const auto& row : rows->rows) out.push_back(db::AsText(row.front()));
    return out;
  }
  static std::string GuidOf(const std::string& type, const std::string& title) {
    auto g = Column("SELECT guid FROM item WHERE type = ? AND title = ?", {Value(type), Value(title)});
    return g.size() == 1 ? g.front() : "<" + std::to_string(g.size()) + " items>";
  }
  // Journalled metadata-service requests to `route`.
  static std::vector<nlohmann::json> MetadataRequests(const std::string& route) {
    std::vector<nlohmann::json> out;
    for (const auto& j : catalogue_->journal)
      if (j.value("service", "") == "metadata" && j.value("route", "") == route) out.push_back(j);
    return out;
  }
  static Strings SearchIds(const std::string& text) {
    auto r = search::DoSearch({.Text = text, .Size = 80});
    EXPECT_EQ(r.Code, 0) << text;
    Strings ids;
    for (const auto& h : r.Hits) ids.push_back(h.ID);
    return ids;
  }

  static inline const ScannedCatalogue* catalogue_ = nullptr;
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline storage::BoundLibrary* library_ = nullptr;
};

TEST_F(ScannedLibraryTest, ItemsByTypeAndParent) {
  EXPECT_EQ(
      Column("SELECT i.type || ' ' || i.title || IFNULL(' < ' || p.title, '') FROM item i "
             "LEFT JOIN item p ON p.guid = i.parent_guid AND i.parent_guid != '' "
             "WHERE i.type IN ('Movie', 'TV', 'Season', 'Episode', 'Video') ORDER BY i.type, i.title"),
      (Strings{"Episode First Light < Season 1", "Episode Low Tide < Season 1", "Movie Glass Tide", "Movie Paper Kites",
               "Movie Salt & Pepper", "Movie The Lattice", "Movie 月光港湾", "Season Season 1 < Harbour Lights",
               "TV Harbour Lights", "Video big.mkv", "Video birthday party.mkv"}));
  // Each title is linked to the library its file is in, once.
  EXPECT_EQ(Column("SELECT i.title || ' ' || a.ancestor_guid FROM item_ancestor a JOIN item i ON i.guid = a.item_guid "
                   "WHERE i.type IN ('Movie', 'TV', 'Season', 'Episode', 'Video') ORDER BY i.title"),
            (Strings{"First Light lib-main", "Glass Tide lib-main", "Harbour Lights lib-main", "Low Tide lib-main",
                     "Paper Kites lib-main", "Salt & Pepper lib-main", "Season 1 lib-main", "The Lattice lib-main",
                     "big.mkv lib-small", "birthday party.mkv lib-main", "月光港湾 lib-main"}));
}

TEST_F(ScannedLibraryTest, OneMediaRowPerCataloguedFileWithItsRecognition) {
  // path -> "title status": the copy is a second version of the film, the
  // Blu-ray folder is one media file, the NFO's id gives status 3; nothing
  // from the recycle bin or at or below the small library's skip size.
  std::map<std::string, std::string> got;
  auto lease = storage::LibraryDB().Acquire();
  ASSERT_TRUE(lease.has_value());
  auto rows = (*lease)->Query(db::Sql(
      "SELECT m.path, i.title || ' ' || m.recognition_status FROM item_media m JOIN item i ON i.guid = m.item_guid"));
  ASSERT_TRUE(rows.has_value());
  for (const auto& r : rows->rows) got[db::AsText(r[0])] = db::AsText(r[1]);
  // Which copy of the film is identified and which merges into it depends
  // on which is scraped first.
  const std::string first = got[File("movie")] == "The Lattice 2" ? File("movie") : File("movie_copy");
  const std::string merged = first == File("movie") ? File("movie_copy") : File("movie");
  const std::map<std::string, std::string> want = {
      {first, "The Lattice 2"},
      {merged, "The Lattice 1"},
      {File("hostile"), "Salt & Pepper 2"},
      {File("chinese"), "月光港湾 2"},
      {File("episode1"), "First Light 2"},
      {File("episode2"), "Low Tide 2"},
      {File("bluray"), "Glass Tide 2"},
      {File("nfo_video"), "Paper Kites 3"},
      {File("unknown"), "birthday party.mkv 1"},
      {File("small_above"), "big.mkv 1"},
  };
  EXPECT_EQ(got, want);
  // The two versions of the film are one item.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM item_media WHERE item_guid = ?", {Value(GuidOf("Movie", "The Lattice"))}),
            Strings{"2"});
  // Found through the application's own lookup, by library.
  auto disc = storage::GetItemMediaByPath(File("bluray"), "lib-main");
  ASSERT_TRUE(disc.has_value());
  EXPECT_EQ(disc->ItemGuid, GuidOf("Movie", "Glass Tide"));
  EXPECT_FALSE(storage::GetItemMediaByPath(File("recycled"), "lib-main").has_value());
  EXPECT_FALSE(storage::GetItemMediaByPath(File("small_exact"), "lib-small").has_value());
}

TEST_F(ScannedLibraryTest, EveryMediaFileIsProbed) {
  auto media = [] {
    auto lease = storage::LibraryDB().Acquire();
    EXPECT_TRUE(lease.has_value());
    return (*lease)->Query(db::Sql("SELECT guid, path FROM item_media ORDER BY path"));
  }();
  ASSERT_TRUE(media.has_value());
  ASSERT_EQ(media->rows.size(), 10u);
  for (const auto& row : media->rows) {
    Strings streams;
    for (const auto& s : storage::GetMediaStreamsByMediaGuid(db::AsText(row[0])))
      streams.push_back(s.CodecType + " " + s.CodecName + " " + std::to_string(s.Ext1));
    std::sort(streams.begin(), streams.end());
    EXPECT_EQ(streams, (Strings{"audio aac 0", "video mpeg4 0"})) << db::AsText(row[1]);
  }
}

TEST_F(ScannedLibraryTest, ServicesAskedExactlyWhatRecognitionNeeds) {
  // One identification per file that no NFO, sibling or identical copy
  // answered: one of the two episodes goes through its sibling, one copy of
  // the film merges into the other.
  std::multiset<std::string> asked;
  for (const auto& r : MetadataRequests("/search/item")) asked.insert(r["body"].value("fileName", ""));
  const std::string episodeAsked = asked.count(File("episode1")) ? File("episode1") : File("episode2");
  const std::string filmAsked = asked.count(File("movie")) ? File("movie") : File("movie_copy");
  EXPECT_EQ(asked, (std::multiset<std::string>{filmAsked, File("hostile"), File("chinese"), episodeAsked,
                                               File("bluray"), File("unknown"), File("small_above")}));
  // The NFO's TMDB id, asked as such.
  Strings byNfo;
  for (const auto& r : MetadataRequests("/detail/movie"))
    byNfo.push_back(r["body"].value("source", "") + " " + r["body"].value("sourceId", ""));
  EXPECT_EQ(byNfo, Strings{"tmdb_id 606"});
  // The sibling's episode, asked by the show's id.
  auto sibling = MetadataRequests("/detail/tv/season/episode");
  ASSERT_EQ(sibling.size(), 1u);
  EXPECT_EQ(sibling[0]["body"].value("source", ""), "zelk_id");
  EXPECT_EQ(sibling[0]["body"].value("sourceId", ""), "t-100");

  // One probe per catalogued file, none for a skipped one.
  std::multiset<std::string> probed;
  for (const auto& j : catalogue_->journal)
    if (j.value("service", "") == "mediasrv" && j.value("req", "") == "media.query")
      probed.insert(nlohmann::json::parse(j.value("body", "{}")).value("file", ""));
  EXPECT_EQ(probed, (std::multiset<std::string>{File("movie"), File("movie_copy"), File("hostile"), File("chinese"),
                                                File("episode1"), File("episode2"), File("bluray"), File("nfo_video"),
                                                File("unknown"), File("small_above")}));
}

TEST_F(ScannedLibraryTest, SearchFindsTitlesInChineseAndEnglish) {
  const struct {
    std::string text, type, title;
  } cases[] = {
      {"月光港湾", "Movie", "月光港湾"},          {"月光", "Movie", "月光港湾"},
      {"Lattice", "Movie", "The Lattice"},        {"Salt Pepper", "Movie", "Salt & Pepper"},
      {"Harbour Lights", "TV", "Harbour Lights"}, {"Paper Kites", "Movie", "Paper Kites"},
  };
  for (const auto& c : cases) {
    auto ids = SearchIds(c.text);
    ASSERT_FALSE(ids.empty()) << c.text;
    EXPECT_EQ(ids.front(), GuidOf(c.type, c.title)) << c.text;
  }
  EXPECT_TRUE(SearchIds("Recycle").empty());
}

}  // namespace
}  // namespace zelk::scantest
