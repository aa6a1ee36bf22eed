// Fixture of the byte-delivery route tests: the engine on an ephemeral port
// over a fresh catalogue with two libraries (alice and bob see "L1", the
// administrator every library), the server allowed to read the test's
// folder, and one stand-in per suite for the media, cloud-drive and subtitle
// services.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/clock/clock.h"
#include "infra/httpserver/server.h"
#include "infra/middleware/sign.h"
#include "infra/platformpath/platformpath.h"
#include "internal/cache/item/item.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/common/image.h"
#include "internal/handler/wp_relay.h"
#include "internal/manager/manager.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/pkg/mediasrv/upstream.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/service/setting/setting.h"
#include "internal/service/subtitle/local.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/storage/user.h"
#include "internal/storage/user_right.h"
#include "internal/web/api_call_test.h"
#include "internal/web/route.h"
#include "support/eventually.h"
#include "support/loopback_web.h"
#include "support/media_files.h"
#include "support/rawsocket.h"
#include "support/standin.h"

namespace zelk::web::deliverytest {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testsupport::PatternBytes;
using testsupport::WriteBytes;

// A ranged request and the answer it must get.
struct DeliveryRangeCase {
  const char* range;  // "": none sent
  int status;
  std::string contentRange;
  std::string bytes;
};

// The cloud-drive service signs with these; its drive serves two files and
// answers only requests that carry the drive's own header, which the link
// answer hands over (a test makes "stall.mkv" go silent after 64 KiB).
inline constexpr char kDeliveryCloudSalt[] = "CloudSalt0123456789ABCDEFGHIJK";
inline constexpr char kDeliveryCloudKey[] = "CCCCCCCC-1111-2222-3333-444444444444";
inline constexpr char kDeliveryDriveHeader[] = "https://drive.example/";
inline constexpr std::size_t kDeliveryStallAfter = 64 * 1024;

inline json DeliveryCloudSection() {
  const auto link = [](const std::string& file) {
    return json{
        {"file_link",
         {{"url", "{drive}/d/" + file}, {"part_size", 10485760}, {"header", {{"Referer", {kDeliveryDriveHeader}}}}}}};
  };
  return {{"salt", kDeliveryCloudSalt},
          {"key", kDeliveryCloudKey},
          {"links", {{"FID-ONE", link("one.mkv")}, {"FID-STALL", link("stall.mkv")}}},
          {"drive",
           {{"files", {{"/d/one.mkv", {{"pattern", 1000}}}, {"/d/stall.mkv", {{"pattern", 8 << 20}}}}},
            {"require", {{"Referer", kDeliveryDriveHeader}}}}}};
}

// The subtitle service's catalogue: a film's subtitle (hash "hash-one"),
// an episode's, and one without files.
inline constexpr char kDeliverySubtitleSalt[] = "SubSalt0123456789ABCDEFGHIJKLM";
inline constexpr char kDeliverySubtitleKey[] = "DDDDDDDD-1111-2222-3333-444444444444";

inline json DeliverySubtitleSection() {
  const json one = {{"zelk_id", "SUB-ONE"},
                    {"file_hashes", {"hash-one"}},
                    {"language", "zh"},
                    {"title", "One Film"},
                    {"tmdb_id", 603},
                    {"imdb_id", "tt0133093"},
                    {"source", "opensub"},
                    {"source_id", "os-1"},
                    {"download_count", 42},
                    {"subtitle_files", {{{"file_id", 9}, {"file_name", "one.zh.SRT"}, {"sub_format", "SRT"}}}}};
  const json episode = {
      {"zelk_id", "SUB-EP"}, {"file_hashes", {"hash-ep"}},
      {"language", "en"},    {"title", "Harbour Lights"},
      {"season_number", 1},  {"episode_number", 2},
      {"source", "opensub"}, {"source_id", "os-2"},
      {"download_count", 7}, {"subtitle_files", {{{"file_id", 10}, {"file_name", "ep.ass"}, {"sub_format", "ass"}}}}};
  const json empty = {{"zelk_id", "SUB-NONE"},
                      {"file_hashes", {"hash-one"}},
                      {"language", "zh"},
                      {"title", "One Film"},
                      {"tmdb_id", 603},
                      {"imdb_id", "tt0133093"},
                      {"subtitle_files", json::array()}};
  const json downloads = {{"SUB-ONE", {{"srt", "1\n00:00:01,000 --> 00:00:02,000\nfrom the service\n"}}}};
  return {{"salt", kDeliverySubtitleSalt},
          {"key", kDeliverySubtitleKey},
          {"subtitles", {one, episode, empty}},
          {"downloads", downloads}};
}

using testsupport::OpenDescriptorsOf;

// One stand-in for the suite; each test gets a fresh catalogue in its root.
class DeliveryTest : public ::testing::Test, public storage::testing::CatalogueRows {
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
  static void SetUpTestSuite() {
    media_ = new testsupport::MediaServiceStandin(
        json{{"mediasrv", json::object()}, {"cloud", DeliveryCloudSection()}, {"subtitle", DeliverySubtitleSection()}},
        "delivery");
    standin_ = &media_->Standin();
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
    standin_ = nullptr;
  }

  void SetUp() override {
    root_ = fs::path(standin_->Root()) / ("t" + std::to_string(++serial_));
    lib1_ = root_ / "lib1";
    lib2_ = root_ / "lib2";
    meta_ = root_ / "meta";
    fs::create_directories(lib1_);
    fs::create_directories(lib2_);
    fs::create_directories(meta_);
    mediaRelay_.reset();
    endpoint_.reset();
    endpoint_.emplace(mediasrv::EndpointSettings{.streamSocket = media_->SocketSetting()});
    mediaRelay_.emplace();
    sign_.emplace(middleware::SignSettings{.enabled = false, .frontendKey = {}, .frontendSalt = {}});
    zelkcache::Delete(manager::kInitializedKey);
    // The server may read everything under the test's folder.
    zelkcache::Set("app_auth_path",
                   std::vector<file::AppAuthPathResultItem>{{.Path = root_.string(), .Perm = 7, .IsEditable = true}},
                   zelkcache::kNoExpiry);

    OpenCatalogue(root_, {.listLimit = 500});
    activity::Options o;
    o.DsnText = root_ / "database/activity.db";
    auto activityStore = activity::Open(o);
    ASSERT_TRUE(activityStore.has_value());
    activity_ = std::move(*activityStore);
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "server-1", .Name = "nas", .MetaDir = meta_.string()}).has_value());
    adminGuid_ = AddUser("admin", 1, 2);
    aliceGuid_ = AddUser("alice", 0, 1);
    bobGuid_ = AddUser("bob", 0, 1);
    // alice sees library L1 only; bob sees L1 too.
    ASSERT_TRUE(storage::BatchCreateItemUser(
        {{.UserGuid = aliceGuid_, .ItemGuid = "L1"}, {.UserGuid = bobGuid_, .ItemGuid = "L1"}}));
    // The libraries hold their folders: the media service is handed only
    // what lies in one.
    AddLibrary("L1", lib1_.string());
    AddLibrary("L2", lib2_.string());
    AddItem({.Guid = "m1", .Type = itemtype::Movie, .Title = "One"}, "L1");
    AddItem({.Guid = "m2", .Type = itemtype::Movie, .Title = "Two"}, "L2");
    file1_ = lib1_ / "one.mkv";
    WriteBytes(file1_, PatternBytes(1000));
    WriteBytes(lib2_ / "two.mkv", PatternBytes(300));
    AddMedia("f1", "m1", file1_.string());
    AddMedia("f2", "m2", (lib2_ / "two.mkv").string());

    state_ = std::make_unique<handler::HandlerState>(handlerOptions_);
    httpserver::Group v = RegisterBaseRoutes(router_, root_.string());
    RegisterApiRoutes(v, *state_);
    auto tcp = httpserver::HttpListener::BindTcp(router_, "127.0.0.1", 0);
    ASSERT_TRUE(tcp.has_value());
    tcp_ = std::move(*tcp);
    thread_ = std::thread([this] { (void)tcp_->Serve(); });
    adminToken_ = Login("admin");
    aliceToken_ = Login("alice");
    bobToken_ = Login("bob");
  }

  void TearDown() override {
    if (tcp_) tcp_->Stop();
    if (thread_.joinable()) thread_.join();
    activity_.reset();
    CloseCatalogue();
    zelkcache::Delete("app_auth_path");
  }

  std::string AddUser(const std::string& name, std::int64_t isAdmin, std::int64_t mediaPermission) {
    auto hashed = encrypt::HashPassword(name + "-pw");
    EXPECT_TRUE(hashed.has_value());
    const std::string guid = name + "0000000000000000000000000000000";
    auto s = storage::CreateUser({.Guid = guid.substr(0, 32),
                                  .Username = name,
                                  .Passwd = *hashed,
                                  .IsAdmin = isAdmin,
                                  .MediaPermission = mediaPermission,
                                  .Status = storage::UserStatusActive});
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return guid.substr(0, 32);
  }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", tcp_->Port());
    client.set_read_timeout(30);
    return client;
  }

  std::string Login(const std::string& name) {
    auto r = Client().Post("/v/api/v1/login", json{{"username", name}, {"password", name + "-pw"}}.dump(),
                           "application/json");
    EXPECT_TRUE(r);
    return r ? json::parse(r->body)["data"].value("token", "") : "";
  }

  httplib::Result Get(const std::string& path, const std::string& token, httplib::Headers h = {}) {
    if (!token.empty()) h.emplace("Authorization", token);
    return Client().Get(path, h);
  }

  // Asks for the case's range of `path` and checks status, Content-Range
  // and bytes; the answer, for further checks.
  httplib::Result CheckRange(const std::string& path, const std::string& token, const DeliveryRangeCase& k,
                             httplib::Headers h = {}) {
    if (*k.range) h.emplace("Range", k.range);
    auto r = Get(path, token, std::move(h));
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(r->status, k.status);
      EXPECT_EQ(r->get_header_value("Content-Range"), k.contentRange);
      EXPECT_EQ(r->body, k.bytes);
    }
    return r;
  }

  json Call(const std::string& method, const std::string& path, const std::string& token, const json& body = nullptr) {
    return apitest::CallApi(tcp_->Port(), method, path, body, token);
  }

  static inline testing::Standin* standin_ = nullptr;
  static inline testsupport::MediaServiceStandin* media_ = nullptr;
  static inline int serial_ = 0;
  fs::path root_, lib1_, lib2_, meta_, file1_;
  std::string adminGuid_, aliceGuid_, bobGuid_;
  std::string adminToken_, aliceToken_, bobToken_;
  // The handlers' state is built by SetUp with these options (a derived
  // fixture sets them first).
  handler::HandlerOptions handlerOptions_;
  std::unique_ptr<handler::HandlerState> state_;
  std::unique_ptr<activity::BoundStore> activity_;
  // The image store on the catalogue, as the server binds it.
  zelkimage::ImageStore images_{{.sources = common::CatalogueImageSources()}};
  zelkimage::ImageStoreBinding imagesBinding_{zelkimage::BindImageStore(images_)};
  httpserver::Router router_;
  std::unique_ptr<httpserver::HttpListener> tcp_;
  std::thread thread_;
  // The media service relay of this test, built anew with its configuration.
  // Where the media service listens, bound for the transport; declared
  // before the relay that reads it.
  std::optional<mediasrv::BoundEndpoint> endpoint_;
  std::optional<mediasrv::BoundMediaRelay> mediaRelay_;
};

}  // namespace zelk::web::deliverytest
