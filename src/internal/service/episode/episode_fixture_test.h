// Test fixture of this package: the metadata stand-in, a fresh library
// database and a search index in the test's temporary root, the index fed
// from the process's queues, recording poster-frame and
// subtitle services, and the records the episode builder takes for the
// stand-in catalogue's show "Harbour Lights" (zelk id "t-100", season 1 with
// one person). Tests only.
//
// A test file that uses it registers the index runner (once per program):
//   const auto* const kIndexRunner = zelk::episode::testing::RegisterIndexRunner();
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "internal/common/image.h"
#include "internal/common/media_file_message.h"
#include "internal/pkg/clouditem/records.h"
#include "internal/pkg/clouditem/standin_fixture.h"
#include "internal/service/search/search.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/item_lookup.h"
#include "support/media_jobs_fake.h"

namespace zelk::episode::testing {

// Serves the process's index queues for the whole test program: the
// builders send to them, and a stopped service refuses later sends.
class IndexRunner final : public ::testing::Environment {
 public:
  void SetUp() override {
    runner_ = std::thread([] { search::RunBuildIndex(); });
  }
  void TearDown() override {
    search::StopBuildIndex();
    if (runner_.joinable()) runner_.join();
  }

 private:
  std::thread runner_;
};

inline ::testing::Environment* RegisterIndexRunner() {
  static ::testing::Environment* const runner = ::testing::AddGlobalTestEnvironment(new IndexRunner);
  return runner;
}

class BuilderTest : public clouditem::testing::MetadataServiceTest, protected storage::testing::CatalogueRows {
 protected:
  void SetUp() override {
    MetadataServiceTest::SetUp();
    OpenCatalogue(root_->Path());
    // No image listener runs here: start from an empty queue.
    while (common::ImageScrapQueue().TryPop()) {
    }
    indexmgr::DictInit = false;
    indexmgr::Init((root_->Path() / "index").string());
    jobs_.Install();
  }
  void TearDown() override {
    // Documents still being built read the database, and documents waiting
    // for their batch belong to this test's index: finish and write them.
    search::Default().WaitIdle(std::chrono::seconds(10));
    search::FlushPendingIndexes();
    indexmgr::Init("");
    storage::Close();
    MetadataServiceTest::TearDown();
  }

  // The ids the search finds for `text`, once every message sent so far is
  // indexed.
  std::vector<std::string> Search(const std::string& text) {
    EXPECT_TRUE(search::Default().WaitIdle(std::chrono::seconds(10)));
    search::FlushPendingIndexes();
    auto r = search::DoSearch({.Text = text, .Size = 80});
    EXPECT_EQ(r.Code, 0) << text;
    std::vector<std::string> ids;
    for (const auto& h : r.Hits) ids.push_back(h.ID);
    return ids;
  }

  // One column of every row the statement selects, as text.
  std::vector<std::string> Column(db::Sql sql, const db::Args& args = {}) {
    std::vector<std::string> out;
    for (const auto& row : Query(sql, args).rows) out.push_back(db::AsText(row.front()));
    return out;
  }

  zelk::testing::FakeMediaJobs jobs_;
};

inline constexpr const char* kShow = "t-100";
inline constexpr const char* kLan = "en-US";

class EpisodeTest : public BuilderTest {
 protected:
  static clouditem::CleanData Id() {
    clouditem::CleanData id;
    id.zelkId = kShow;
    id.tmdbId = 1399;
    id.imdbId = "tt0944947";
    return id;
  }
  static clouditem::TvEpisode Episode(std::int64_t number, std::int64_t season = 1) {
    clouditem::TvEpisode e;
    e.episode_number = number;
    e.name = "Episode " + std::to_string(number);
    e.season_number = season;
    e.still_path = "/s1e" + std::to_string(number) + ".jpg";
    e.episode_imdb_id = "tt-e" + std::to_string(number);
    return e;
  }
  static common::MediaFileMessage Msg(const std::string& path, const std::string& library = "lib") {
    return common::MediaFileMessage{
        .Path = path, .Size = 1000, .MdbGuid = library, .Lan = kLan, .MediaDB = {.Guid = library, .Lan = kLan}};
  }
  std::int64_t CountType(const char* type, const std::string& library = "lib") {
    return Scalar(
        "SELECT count(*) FROM item JOIN item_ancestor a ON a.item_guid = item.guid WHERE item.type = ? AND "
        "a.ancestor_guid = ?",
        {db::Value(type), db::Value(library)});
  }
  std::int64_t Count(db::Sql sql, const std::string& arg) { return Scalar(sql, {db::Value(arg)}); }
};

}  // namespace zelk::episode::testing
