// Test fixture of this package: the metadata, subtitle and media services
// played by one stand-in per suite, a fresh library database and metadata
// folder per test (inside the stand-in's root, where its media service may
// write), and the clients pointed at them. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/clouditem/clouditem.h"
#include "internal/pkg/httpcli/httpcli.h"
#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/pkg/mediasrv/upstream.h"
#include "internal/service/setting/setting.h"
#include "internal/service/subtitle/local.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/server_row.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace zelk::subtitle::testing {

inline constexpr const char* kSalt = "TstSalt0123456789ABCDEFGHIJKLM";
inline constexpr const char* kItemKey = "AAAAAAAA-1111-2222-3333-444444444444";
inline constexpr const char* kSubKey = "AAAAAAAA-2222-3333-4444-555555555555";
inline constexpr const char* kCue = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nhello\n";

// A subtitle-service entry for one episode of the show "Harbour Lights".
inline nlohmann::json ServiceSubtitle(const std::string& id, const std::string& hash, int episode,
                                      const std::string& language, const std::string& source,
                                      const std::string& uploader, const std::vector<std::string>& files) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : files)
    list.push_back({{"file_id", 1}, {"cd_number", 1}, {"file_name", f}, {"sub_format", "srt"}});
  return {{"zelk_id", id},
          {"file_hashes", {hash}},
          {"tmdb_id", 1399},
          {"season_number", 1},
          {"episode_number", episode},
          {"language", language},
          {"title", "Harbour Lights"},
          {"source", source},
          {"source_id", id + "-src"},
          {"uploader", uploader},
          {"release", "r1"},
          {"subtitle_files", list}};
}

class SubtitleTest : public ::testing::Test, public storage::testing::CatalogueRows {
 protected:
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  static void SetUpTestSuite() {
    const nlohmann::json subtitles = {
        ServiceSubtitle("e1-main", "h1", 1, "en", "os", "u1", {"Harbour.Lights.S01E01.en.srt"}),
        // Episode 2, for the similar fetch in "en-US": B's file is named like
        // the chosen one, A shares its uploader.
        ServiceSubtitle("e2-a", "h2", 2, "en-US", "os", "u1", {"hl-e2-by-u1.srt"}),
        ServiceSubtitle("e2-b", "h2", 2, "en-US", "os", "u2", {"Harbour.Lights.S01E02.en.srt"}),
        ServiceSubtitle("e3-a", "h3", 3, "en-US", "os", "u1", {"Harbour.Lights.S01E03.en.srt"}),
        // Episode 5: the best match has no files, so nothing may be taken.
        ServiceSubtitle("e5-none", "h5", 5, "en", "os", "u1", {}),
        ServiceSubtitle("e5-late", "h5", 5, "en", "os", "u1", {"late.srt"}),
    };
    nlohmann::json downloads = nlohmann::json::object();
    for (const auto& sub : subtitles) downloads[sub["zelk_id"].get<std::string>()] = kCue;
    standin_ = new zelk::testing::Standin(
        {{"metadata", {{"salt", kSalt}, {"key", kItemKey}}},
         {"subtitle", {{"salt", kSalt}, {"key", kSubKey}, {"subtitles", subtitles}, {"downloads", downloads}}},
         {"mediasrv", nlohmann::json::object()}});
    metadataPort_ = Port("metadata");
    subtitlePort_ = Port("subtitle");
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

  void SetUp() override {
    root_ = std::make_unique<zelk::testsupport::TempDir>();
    meta_ = standin_->Root() + "/meta-" + std::to_string(++tests_);
    httpcli::Settings s;
    s.itemUrl = "http://127.0.0.1:" + std::to_string(metadataPort_);
    s.subtitleUrl = "http://127.0.0.1:" + std::to_string(subtitlePort_) + "/v1";
    s.itemKey = kItemKey;
    s.subtitleKey = kSubKey;
    s.serviceSalt = kSalt;
    s.timeout = std::chrono::seconds(5);
    restClients_.reset();
    restClients_.emplace(s);
    mediaRelay_.reset();
    endpoint_.reset();
    endpoint_.emplace(mediasrv::EndpointSettings{.streamSocket = standin_->Root() + "/var/run/mediasrv.socket"});
    mediaRelay_.emplace();
    OpenCatalogue(root_->Path());
    // Beside the metadata folder: a library folder holding it is none.
    AddLibrary("lib", standin_->Root() + "/videos");
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = meta_}));
    standin_->SetFaults(nlohmann::json::object());
    seen_ = Requests("subtitle").size();
  }
  void TearDown() override { CloseCatalogue(); }

  static int Port(const std::string& service) {
    int port = 0;
    std::ifstream(standin_->Root() + "/" + service + ".port") >> port;
    return port;
  }
  // Requests a service saw, oldest first.
  static std::vector<nlohmann::json> Requests(const std::string& service) {
    std::vector<nlohmann::json> out;
    for (auto& j : standin_->JournalWhere("service", service))
      if (j.contains("target") || j.contains("req")) out.push_back(j);
    return out;
  }
  // The subtitle service's match requests since the test began.
  std::vector<nlohmann::json> Matches() const {
    std::vector<nlohmann::json> out;
    auto all = Requests("subtitle");
    for (std::size_t i = seen_; i < all.size(); ++i)
      if (all[i].value("route", "") == "/match") out.push_back(all[i]);
    return out;
  }

  // A file with `text` in a test folder, made with its folders.
  std::string Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static inline zelk::testing::Standin* standin_ = nullptr;
  static inline int metadataPort_ = 0;
  static inline int subtitlePort_ = 0;
  static inline int tests_ = 0;
  std::unique_ptr<zelk::testsupport::TempDir> root_;
  std::string meta_;
  std::size_t seen_ = 0;
  // The REST clients the fixture built, bound for the package-level calls.
  std::optional<httpcli::BoundClients> restClients_;
  // The media service relay of this test, built anew with its configuration.
  // Where the media service listens, bound for the transport; declared
  // before the relay that reads it.
  std::optional<mediasrv::BoundEndpoint> endpoint_;
  std::optional<mediasrv::BoundMediaRelay> mediaRelay_;
};

}  // namespace zelk::subtitle::testing
