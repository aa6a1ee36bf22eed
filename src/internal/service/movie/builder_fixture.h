// Test fixture for the title builders: the person builder's fixture (the
// metadata stand-in, a fresh library database) plus a search index in the
// test's temporary root fed from the process's queues, and recording
// poster-frame and subtitle services, and a bound plain-video builder.
// Header-only; tests only.
//
// Every test program that includes it gets one index runner.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "internal/service/person/builder_fixture.h"
#include "internal/service/search/search.h"
#include "internal/service/setting/setting.h"
#include "internal/service/video/video.h"
#include "internal/storage/server_row.h"
#include "support/media_jobs_fake.h"
#include "support/tempdir.h"

namespace zelk::movie::testing {

// Builds, binds and serves an index service for the whole test program: the
// builders send to its queues, and a stopped service refuses later sends.
class IndexRunner final : public ::testing::Environment {
 public:
  void SetUp() override {
    service_.emplace();
    runner_ = std::thread([this] { service_->Get().RunBuildIndex(); });
  }
  void TearDown() override {
    service_->Get().Stop();
    if (runner_.joinable()) runner_.join();
    service_.reset();
  }

 private:
  std::optional<search::BoundIndexService> service_;
  std::thread runner_;
};

// One per program: gtest runs each registered environment, and a second
// runner would serve the same queues.
inline ::testing::Environment* const kIndexRunner = ::testing::AddGlobalTestEnvironment(new IndexRunner);

class BuilderTest : public person::testing::BuilderTest {
 protected:
  void SetUp() override {
    person::testing::BuilderTest::SetUp();
    indexmgr::Init((root_->Path() / "index").string());
    jobs_.Install();
  }
  void TearDown() override {
    // Documents still being built read the database, and documents waiting
    // for their batch belong to this test's index: finish and write them.
    search::BoundService()->WaitIdle(std::chrono::seconds(10));
    search::FlushPendingIndexes();
    indexmgr::Init("");
    person::testing::BuilderTest::TearDown();
  }

  // The ids the search finds for `text`, once every message sent so far is
  // indexed.
  std::vector<std::string> Search(const std::string& text) {
    EXPECT_TRUE(search::BoundService()->WaitIdle(std::chrono::seconds(10)));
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
  indexmgr::BoundMediaIndex mediaIndex_;
  // The plain-video builder the scrape reaches, as the service layer binds
  // its own.
  video::Builder boundVideos_{video::Builder::Options{.persons = &boundPersons_}};
  video::Binding boundVideosBinding_{video::Bind(boundVideos_)};
};

// A library "lib1" in English under the test's root, with the server row and
// default settings the builders read.
class LibraryTest : public BuilderTest {
 protected:
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  void SetUp() override {
    BuilderTest::SetUp();
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = root_->Path() / "meta"}));
    library_ = {.Guid = "lib1", .Path = (root_->Path() / "lib").string() + "/", .Lan = "en", .Category = "Movies"};
  }

  // A file of the library with content of its own, large enough for the
  // file hash.
  std::string Put(const std::string& rel, const std::string& content = "") {
    const std::filesystem::path p = root_->Path() / "lib" / rel;
    testsupport::WriteFile(p, content.empty() ? std::string(70000, '\0') + rel : content);
    return p.string();
  }

  common::MediaDBConfig library_;
};

}  // namespace zelk::movie::testing
