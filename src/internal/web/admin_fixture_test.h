// Fixture of the administration route tests: a fresh catalogue and activity
// database, an administrator and a plain user with tokens, the engine on an
// ephemeral port, and the library scans wired to a scrape-bus stand-in that
// catalogues every file it is handed as a video (or holds the files until
// the test releases them, so a scan can be seen running).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/httpserver/server.h"
#include "infra/middleware/sign.h"
#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "internal/cache/item/item.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/config/config.h"
#include "internal/handler/mdb_admin.h"
#include "internal/manager/manager.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/service/library_task/library_task.h"
#include "internal/service/search/index_service.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/media_file.h"
#include "internal/storage/server_row.h"
#include "internal/storage/user.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"
#include "internal/web/api_test_server.h"
#include "internal/web/route.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace zelk::web {

class AdminApiTest : public ::testing::Test, public storage::testing::CatalogueRows {
 protected:
  // The catalogue caches and shared reads, as the server's process binds its
  // own.
  mdbcache::BoundCaches libraryCaches_;
  item::BoundCache itemCache_;
  manager::BoundLoads catalogueLoads_;

  // The signature check's settings, bound while the fixture's server serves.
  std::optional<middleware::BoundSignSettings> sign_;
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  void SetUp() override {
    config::ConfigData cfg;
    cfg.User.TokenExpire = 2592000;
    cfg.CacheMinutes = 5;
    cfg.ListLimit = 500;
    sign_.emplace(middleware::SignSettings{.enabled = false, .frontendKey = {}, .frontendSalt = {}});
    zelkcache::Delete(manager::kInitializedKey);
    server_ = std::make_unique<zelk::testing::ApiServer>(root_, cfg);
    ASSERT_TRUE(server_->Ready());
    std::filesystem::create_directories(root_ / "meta");
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = (root_ / "meta").string()}));
    indexmgr::Init((root_ / "meta" / "index").string());

    using namespace std::chrono_literals;
    libraryTasks_.emplace(
        library_task::Options{
            .sink =
                [this](model::FNotifyMsg msg, bool) {
                  std::unique_lock lock(mu_);
                  if (hold_) {
                    held_.push_back(std::move(msg));
                    return true;
                  }
                  lock.unlock();
                  Catalogue(msg);
                  return true;
                },
            // A folder outside the test's own is noted and not walked: a scan
            // that would walk the machine's disk is seen at its first step.
            .blackList =
                [this](const std::string& path) {
                  if (util::IsSubdirectoryOf(path, root_.string())) return false;
                  std::lock_guard lock(mu_);
                  walkedOutside_.push_back(path);
                  return true;
                },
            .timings = {.afterWalk = 10ms, .beforeCheckEnds = 1ms, .beforeDeleteEnds = 1ms, .progressEvery = 5ms}},
        &server_->Tasks());

    admin_ = AddUser("admin", 1);
    alice_ = AddUser("alice", 0);
    adminToken_ = Login("admin");
    aliceToken_ = Login("alice");
  }

  void TearDown() override {
    ReleaseHeld();
    if (server_) server_->State().LibraryJobs().WaitIdle();
    // Stops the library tasks and takes them out of the task registry.
    libraryTasks_.reset();
    server_.reset();
    indexmgr::Init("");
  }

  std::string AddUser(const std::string& name, std::int64_t isAdmin) {
    return testing::AddApiUser(name, name + "-pw", isAdmin);
  }

  std::string Login(const std::string& name) {
    auto r = Call("POST", "/v/api/v1/login", {{"username", name}, {"password", name + "-pw"}}, "");
    EXPECT_EQ(r["code"], 0) << r.dump();
    return r["data"].value("token", "");
  }

  // The answer envelope; `raw` is sent as the body when given.
  nlohmann::json Call(const std::string& method, const std::string& path, const nlohmann::json& body,
                      const std::string& token, const char* raw = nullptr) {
    httplib::Client client("127.0.0.1", server_->Port());
    client.set_read_timeout(30);
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", token);
    const std::string text = raw ? std::string(raw) : body.is_null() ? "" : body.dump();
    httplib::Result r = method == "GET"      ? client.Get(path, h)
                        : method == "PUT"    ? client.Put(path, h, text, "application/json")
                        : method == "DELETE" ? client.Delete(path, h, text, "application/json")
                                             : client.Post(path, h, text, "application/json");
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return nlohmann::json::object();
    }
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  nlohmann::json Admin(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    return Call(method, path, body, adminToken_);
  }

  // A file of `bytes` bytes at `rel` below `dir`; its path.
  std::string MakeFile(const std::filesystem::path& dir, const std::string& rel, std::size_t bytes = 16) {
    const auto p = dir / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << std::string(bytes, 'x');
    return p.string();
  }

  // Creates a library through the route (no size limit, so the tests' small
  // files count); its guid.
  std::string CreateLibrary(const std::string& name, const std::vector<std::string>& dirs) {
    auto r = Admin("PUT", "/v/api/v1/mdb/create",
                   {{"name", name}, {"dir_list", dirs}, {"category", "Movies"}, {"skip_filesize", 0}});
    EXPECT_EQ(r["code"], 0) << r.dump();
    return r["data"].value("guid", "");
  }

  // Catalogues the event's file as a video of its library, unless known.
  void Catalogue(const model::FNotifyMsg& msg) {
    const std::string library = msg.AncestorGuid.empty() ? LibraryOf(msg.Path) : msg.AncestorGuid;
    if (!library.empty() && !storage::GetItemMediaByPath(msg.Path, library)) {
      const std::string item = fmt::format("v-{}", ++made_);
      AddItem({.Guid = item, .Type = itemtype::Video, .Title = item}, library);
      Exec("INSERT INTO item_media (guid, item_guid, path, dir, type) VALUES (?, ?, ?, ?, 1)",
           {db::Value("m-" + item), db::Value(item), db::Value(msg.Path), db::Value(storage::DirOfPath(msg.Path))});
    }
    if (msg.CompletedFun) msg.CompletedFun();
  }
  std::string LibraryOf(const std::string& path) {
    for (const auto& row : Query("SELECT guid, path FROM item WHERE type = 'MediaDB'").rows) {
      for (const auto& folder : setting::SplitLibraryFolders(db::AsText(row[1])))
        if (path.starts_with(folder)) return db::AsText(row[0]);
    }
    return "";
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void ReleaseHeld() {
    std::vector<model::FNotifyMsg> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
      hold_ = false;
    }
    for (const auto& m : held) Catalogue(m);
  }
  std::vector<std::string> WalkedOutside() {
    std::lock_guard lock(mu_);
    return walkedOutside_;
  }
  std::size_t HeldCount() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

  // The running-task list as the apps poll it (no cache in between).
  nlohmann::json Running() {
    task_manager::TaskListChanged();
    return Admin("GET", "/v/api/v1/task/running")["data"];
  }
  // Waits until no scan or data check of the library is listed as running.
  bool ScanEnds(const std::string& library) {
    // Creation and changes start their scans in the background.
    server_->State().LibraryJobs().WaitIdle();
    return testsupport::Eventually(
        [&] {
          for (const auto& t : Running())
            if (t["ancestor"] == library) return false;
          return true;
        },
        std::chrono::seconds(20));
  }

  std::string admin_, alice_, adminToken_, aliceToken_;
  std::atomic<int> made_{0};
  std::mutex mu_;
  bool hold_ = false;                    // guarded by mu_
  std::vector<model::FNotifyMsg> held_;  // guarded by mu_
  std::vector<std::string> walkedOutside_;  // guarded by mu_
  // The library tasks the handlers reach, handing their events to the stand-in above.
  std::optional<library_task::BoundLibraryTasks> libraryTasks_;
  testsupport::TempDir dir_;
  const std::filesystem::path root_ = dir_.Path();
  // What the process owns for the search routes.
  indexmgr::BoundMediaIndex mediaIndex_;
  search::BoundIndexService indexService_;
  std::unique_ptr<zelk::testing::ApiServer> server_;
};

}  // namespace zelk::web
