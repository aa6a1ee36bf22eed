// Test helper: the metadata service played by the stand-in program with the
// shared catalogue, the item clients pointed at it and signing with test
// secrets. One stand-in per test suite. Used by tests only.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/clouditem/clouditem.h"
#include "internal/pkg/httpcli/httpcli.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace zelk::clouditem::testing {

inline constexpr const char* kSalt = "TstSalt0123456789ABCDEFGHIJKLM";
inline constexpr const char* kItemKey = "AAAAAAAA-1111-2222-3333-444444444444";

class MetadataServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new zelk::testing::Standin(nlohmann::json{{"metadata", {{"salt", kSalt}, {"key", kItemKey}}}});
    std::ifstream port(standin_->Root() + "/metadata.port");
    port >> port_;
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    root_ = std::make_unique<zelk::testsupport::TempDir>();
    httpcli::Settings s;
    s.itemUrl = BaseUrl();
    s.itemKey = kItemKey;
    s.serviceSalt = kSalt;
    s.timeout = std::chrono::seconds(3);
    restClients_.reset();
    restClients_.emplace(s);
    // A fresh service: no last good table of an earlier test, short pauses.
    itemService_.reset();
    itemService_.emplace(
        ItemService::Options{.retryPause = std::chrono::milliseconds(50), .rootDir = root_->Path().string()});
    standin_->SetFaults(nlohmann::json::object());
    seen_ = Requests().size();
  }

  static std::string BaseUrl() { return "http://127.0.0.1:" + std::to_string(port_); }

  // The requests the service saw, oldest first.
  static std::vector<nlohmann::json> Requests() {
    std::vector<nlohmann::json> out;
    for (auto& j : standin_->JournalWhere("service", "metadata"))
      if (j.contains("target")) out.push_back(j);
    return out;
  }
  // The requests since this test began.
  std::vector<nlohmann::json> NewRequests() const {
    auto all = Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end()};
  }
  // The request bodies since this test began, member order kept.
  std::vector<std::string> NewBodies() const {
    std::vector<std::string> out;
    std::ifstream in(standin_->Root() + "/journal.jsonl");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::ordered_json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("service", "") != "metadata" || !j.contains("target")) continue;
      if (n++ >= seen_) out.push_back(j["body"].dump());
    }
    return out;
  }

  static inline zelk::testing::Standin* standin_ = nullptr;
  static inline int port_ = 0;
  std::unique_ptr<zelk::testsupport::TempDir> root_;
  std::size_t seen_ = 0;
  // A process cache of the test's own, which keeps the service's tables.
  zelkcache::BoundProcessCache processCache_;
  // The REST clients the fixture built, bound for the package-level calls.
  std::optional<httpcli::BoundClients> restClients_;
  std::optional<BoundItemService> itemService_;
};

}  // namespace zelk::clouditem::testing
