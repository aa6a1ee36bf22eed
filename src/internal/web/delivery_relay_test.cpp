// Byte delivery against the outside services played by the stand-in: ranged
// reads of cloud-drive files relayed from the drive, a drive that falls
// silent, the subtitle service's search and download, concurrent identical
// image resizes sharing one run, and pictures swapped for links meanwhile.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include "infra/zelkhttp/client.h"
#include "internal/handler/media_delivery.h"
#include "internal/handler/media_image.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/pkg/httpcli/httpcli.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/util/opened_file.h"
#include "internal/web/delivery_fixture_test.h"
#include "support/link_swap.h"
#include "support/tempdir.h"

namespace zelk::web::deliverytest {
namespace {

// How many of this process's descriptors are TCP connections to `port`.
std::size_t RelaySocketsTo(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = remote.rfind(':');
      if (colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(entry.path(), lec).string();
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) ++n;
  }
  return n;
}

class DeliveryRelayTest : public DeliveryTest {
 protected:
  void SetUp() override {
    // A test sets onResize_ before its first request.
    handlerOptions_.resizeHook = [this] {
      if (onResize_) onResize_();
    };
    DeliveryTest::SetUp();
    if (HasFatalFailure()) return;
    // The cloud-drive service of this suite's stand-in, signed as the server signs.
    zelkhttp::Options o;
    o.Socket = standin_->Root() + "/var/run/cloud_storage_dav.socket";
    o.Timeout = 5s;
    cloudstorage::Environment e = cloudstorage::DefaultEnvironment(config::ConfigData{});
    e.service = std::make_shared<zelkhttp::Signer>(zelkhttp::GetHttpClient(std::move(o)), kDeliveryCloudKey,
                                                   kDeliveryCloudSalt);
    cloudStorage_.emplace(std::move(e));
    // Direct links for every user.
    storage::MediaServer row;
    row.Guid = "server-1";
    row.Name = "nas";
    row.MetaDir = meta_.string();
    row.DirectLinkEnable = 1;
    row.DirectLinkAllowedLevel = 1;
    ASSERT_TRUE(manager::server::Update(row).has_value());
    std::ifstream(standin_->Root() + "/drive.port") >> drivePort_;
    ASSERT_GT(drivePort_, 0);
  }
  void TearDown() override {
    cloudStorage_.reset();
    DeliveryTest::TearDown();
  }

  // A media row of `item` for a file on a cloud-drive mount, drive file id
  // `fid`; its guid, unique in the process because media rows are cached by
  // guid beyond one test. The mounted file holds other bytes than the
  // drive's, so an answer from the mount instead of the drive shows.
  std::string AddDriveMedia(const std::string& name, const std::string& item, const std::string& fid) {
    const std::string guid = name + "-" + root_.filename().string();
    const fs::path mount = root_ / "vol02/1000-1-drive";
    const fs::path file = mount / "d" / (guid + ".mkv");
    WriteBytes(file, std::string(1000, 'M'));
    AddMedia(guid, item, file.string());
    Exec("UPDATE item_media SET cloud_storage_type = 4, mount_path = ?, fid = ?, pick_code = 'pc' WHERE guid = ?",
         {db::Value(mount.string()), db::Value(fid), db::Value(guid)});
    return guid;
  }

  std::vector<json> DriveRequests(const std::string& path) {
    std::vector<json> out;
    for (auto& j : standin_->JournalWhere("service", "drive"))
      if (j.value("path", "") == path) out.push_back(std::move(j));
    return out;
  }

  int drivePort_ = 0;
  // What the resize hook runs; set before the first request.
  std::function<void()> onResize_;
  // The cloud-drive access of this test, on its environment.
  std::optional<cloudstorage::BoundCloudStorage> cloudStorage_;
};

TEST_F(DeliveryRelayTest, CloudDriveRangesAreRelayedWithTheDrivesOwnHeaders) {
  const std::string c1 = AddDriveMedia("c1", "m1", "FID-ONE");
  const std::string c2 = AddDriveMedia("c2", "m2", "FID-ONE");
  const std::string body = PatternBytes(1000);
  const DeliveryRangeCase cases[] = {
      {"bytes=10-19", 206, "bytes 10-19/1000", body.substr(10, 10)},
      {"bytes=-100", 206, "bytes 900-999/1000", body.substr(900)},
      {"", 200, "", body},  // the drive's whole-file answer passes as it is
      {"bytes=2000-", 416, "bytes */1000", ""},
  };
  const std::size_t before = DriveRequests("/d/one.mkv").size();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.range);
    // The client's own credentials must stay with this server.
    CheckRange("/v/api/v1/media/range/" + c1, aliceToken_, k, {{"Cookie", "Zelk-MC-token=" + aliceToken_}});
  }
  const auto seen = DriveRequests("/d/one.mkv");
  ASSERT_EQ(seen.size() - before, std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json& req = seen[before + i];
    SCOPED_TRACE(req.dump());
    EXPECT_TRUE(req.value("requiredOk", false));  // the link's header was sent
    EXPECT_EQ(req.value("range", json()).is_null() ? "" : req["range"].get<std::string>(), cases[i].range);
    for (const auto& name : req["headerNames"]) {
      std::string lower = name.get<std::string>();
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      EXPECT_TRUE(lower != "authorization" && lower != "cookie" && lower != "authx") << lower;
    }
  }
  // The link was asked for, signed, with the media row's drive fields.
  bool asked = false;
  for (const auto& j : standin_->JournalWhere("service", "cloud")) {
    if (j.value("fid", "") != "FID-ONE") continue;
    asked = true;
    EXPECT_TRUE(j.value("signOk", false));
    EXPECT_EQ(j.value("pick_code", ""), "pc");
  }
  EXPECT_TRUE(asked);

  // A quality the link does not have; a library alice does not see; the
  // administrator sees it. Refusals never reach the drive.
  auto noQuality =
      Get("/v/api/v1/media/range/" + c1 + "?direct_link_quality_index=1", aliceToken_, {{"Range", "bytes=0-"}});
  ASSERT_TRUE(noQuality);
  EXPECT_EQ(noQuality->status, 400);
  auto refused = Get("/v/api/v1/media/range/" + c2, aliceToken_, {{"Range", "bytes=0-"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(DriveRequests("/d/one.mkv").size(), seen.size());
  auto admin = Get("/v/api/v1/media/range/" + c2, adminToken_, {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->status, 206);
  EXPECT_EQ(admin->body, body.substr(0, 10));
}

// The drive relay with a shorter stall window. The window also bounds the
// wait for the drive's first bytes, so it is long enough that a slow start of
// the stand-in on a busy machine does not count as the stall; the expected
// times scale with it.
constexpr auto kShortDriveStall = 8s;
class DriveStallTest : public DeliveryRelayTest {
 protected:
  void SetUp() override {
    handlerOptions_.driveStall = kShortDriveStall;
    DeliveryRelayTest::SetUp();
  }
};

// A drive that stops sending in the middle of a body is given up after the
// stall window: the client's connection closes, and nothing stays open.
TEST_F(DriveStallTest, ADriveThatFallsSilentIsCutAfterTheStallWindow) {
  constexpr auto kStall = kShortDriveStall;
  standin_->SetFaults({{"drive:/d/stall.mkv", {{"stall_after", kDeliveryStallAfter}}}});
  const std::string media = AddDriveMedia("st", "m1", "FID-STALL");
  const std::size_t closedBefore = standin_->JournalWhere("event", "drive_closed").size();
  auto sock = testsupport::RawSocket::Tcp(tcp_->Port());
  ASSERT_TRUE(sock.Connected());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sock.Send("GET /v/api/v1/media/range/" + media + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + aliceToken_ +
                        "\r\nRange: bytes=0-\r\n\r\n"));
  bool closed = false;
  // The drive stays silent: closed at all, the body was cut.
  const std::string got = sock.ReadUntilClosed(5 * kStall, closed);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, kStall - 100ms);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 206")) << got.substr(0, 200);
  const auto headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(got.size() - headEnd - 4, kDeliveryStallAfter);  // what the drive sent, and no more
  // The server hung up on the drive, and holds no connection to it.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return standin_->JournalWhere("event", "drive_closed").size() > closedBefore; }, 5s));
  EXPECT_TRUE(testsupport::Eventually([&] { return RelaySocketsTo(drivePort_) == 0; }, 5s));
}

TEST_F(DeliveryRelayTest, SubtitlesAreSearchedAndDownloadedAtTheService) {
  int port = 0;
  std::ifstream(standin_->Root() + "/subtitle.port") >> port;
  ASSERT_GT(port, 0);
  httpcli::Settings s;
  s.subtitleUrl = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  s.subtitleKey = kDeliverySubtitleKey;
  s.serviceSalt = kDeliverySubtitleSalt;
  s.timeout = 5s;
  httpcli::BoundClients clients(s);

  // A film, an episode of a show and a home video, all in alice's library.
  Exec(
      "UPDATE item SET title = 'One Film', original_title = 'Un Film', lan = 'zh-CN', tmdb_id = 603, "
      "imdb_id = 'tt0133093' WHERE guid = 'm1'");
  Exec("UPDATE item_media SET file_hash = 'hash-one' WHERE guid = 'f1'");
  const auto add = [&](const char* guid, itemtype::ItemType type, const char* title, const char* parent) {
    storage::Item it;
    it.Guid = guid;
    it.Type = type;
    it.Title = title;
    it.OriginalTitle = std::string(title) + " (original)";
    it.Lan = "en";
    it.ParentGuid = parent;
    AddItem(it, "L1");
  };
  add("tv1", itemtype::TV, "Harbour Lights", "");
  add("s1", itemtype::Season, "Season 1", "tv1");
  add("e1", itemtype::Episode, "Arrival", "s1");
  add("v1", itemtype::Video, "Home clip", "");
  Exec("UPDATE item SET season_number = 1, episode_number = 2 WHERE guid = 'e1'");
  Exec("UPDATE item SET tmdb_id = 77, imdb_id = 'tt77' WHERE guid = 'v1'");
  AddMedia("fe", "e1", (lib1_ / "ep.mkv").string());
  AddMedia("fv", "v1", (lib1_ / "clip.mkv").string());
  Exec("UPDATE item_media SET file_hash = 'hash-ep' WHERE guid = 'fe'");

  const auto lastQuery = [&] {
    auto all = standin_->JournalWhere("service", "subtitle");
    return all.empty() ? json::object() : all.back().value("query", json::object());
  };
  struct Case {
    const char* name;
    std::string media, lan;
    json query;  // as the service received it
    std::vector<std::string> found;
  } cases[] = {
      {"a film in its own language: its title and ids",
       "f1",
       "zh",
       {{"file_hash", "hash-one"},
        {"language", "zh"},
        {"query", "One Film"},
        {"tmdb_id", "603"},
        {"imdb_id", "tt0133093"}},
       {"SUB-ONE"}},  // an answer without files is left out
      {"a film in another language: its original title",
       "f1",
       "en",
       {{"file_hash", "hash-one"},
        {"language", "en"},
        {"query", "Un Film"},
        {"tmdb_id", "603"},
        {"imdb_id", "tt0133093"}},
       {}},
      {"an episode: the show's title with its numbers",
       "fe",
       "en",
       {{"file_hash", "hash-ep"},
        {"language", "en"},
        {"query", "Harbour Lights"},
        {"season_number", "1"},
        {"episode_number", "2"}},
       {"SUB-EP"}},
      {"a video: no ids", "fv", "en", {{"language", "en"}, {"query", "Home clip"}}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json r = Call("POST", "/v/api/v1/subtitle/search", aliceToken_, {{"media_guid", k.media}, {"lan", k.lan}});
    ASSERT_EQ(r["code"], 0) << r.dump();
    EXPECT_EQ(lastQuery(), k.query);
    EXPECT_EQ(r["data"]["lan"], k.lan);
    std::vector<std::string> found;
    for (const auto& sub : r["data"]["subtitles"]) found.push_back(sub.value("zelk_id", ""));
    EXPECT_EQ(found, k.found);
  }
  json r = Call("POST", "/v/api/v1/subtitle/search", aliceToken_, {{"media_guid", "f1"}, {"lan", "zh"}});
  EXPECT_EQ(r["data"]["subtitles"][0], json({{"filename", "one.zh.SRT"},
                                             {"download", 42},
                                             {"source_id", "os-1"},
                                             {"source", "opensub"},
                                             {"zelk_id", "SUB-ONE"},
                                             {"format", "SRT"}}));
  EXPECT_EQ(Call("POST", "/v/api/v1/subtitle/search", aliceToken_, {{"media_guid", "nosuch"}, {"lan", "zh"}})["code"],
            -1);
  EXPECT_EQ(Call("POST", "/v/api/v1/subtitle/search", aliceToken_, {{"media_guid", "f2"}, {"lan", "zh"}})["code"], -5);

  // Download: the service's file lands under the metadata folder as an
  // external subtitle of the media, its format in lower case; asked again,
  // the stored stream answers without the service.
  json got = Call("POST", "/v/api/v1/subtitle/download", aliceToken_, {{"zelk_id", "SUB-ONE"}, {"media_guid", "f1"}});
  ASSERT_EQ(got["code"], 0) << got.dump();
  EXPECT_EQ(got["data"]["format"], "srt");
  const std::string stream = got["data"].value("guid", "");
  auto row = storage::GetMediaStreamByGuid(stream);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->MediaGuid, "f1");
  EXPECT_TRUE(row->FilePath.starts_with((meta_ / "subtitle").string())) << row->FilePath;
  auto content = Get("/v/api/v1/subtitle/dl/" + stream, aliceToken_);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->status, 200);
  EXPECT_NE(content->body.find("from the service"), std::string::npos) << content->body;
  const std::size_t downloads = standin_->JournalWhere("service", "subtitle").size();
  json again = Call("POST", "/v/api/v1/subtitle/download", aliceToken_, {{"zelk_id", "SUB-ONE"}, {"media_guid", "f1"}});
  EXPECT_EQ(again["data"]["guid"], stream);
  EXPECT_EQ(standin_->JournalWhere("service", "subtitle").size(), downloads);

  struct Refusal {
    const char* name;
    json body;
    std::int64_t code;
  } refusals[] = {
      {"no service id", {{"media_guid", "f1"}}, -1},
      {"unknown at the service", {{"zelk_id", "SUB-GONE"}, {"media_guid", "f1"}}, -6},
      {"no files at the service", {{"zelk_id", "SUB-NONE"}, {"media_guid", "f1"}}, -6},
      {"another library", {{"zelk_id", "SUB-ONE"}, {"media_guid", "f2"}}, -5},
  };
  for (const auto& k : refusals) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Call("POST", "/v/api/v1/subtitle/download", aliceToken_, k.body)["code"], k.code);
  }
}

// Identical resize requests that arrive while one runs wait for it and
// answer its image: one decode and encode for all of them.
TEST_F(DeliveryRelayTest, ConcurrentIdenticalResizesShareOneRun) {
  fs::create_directories(meta_ / "img/p2");
  const std::string cmd =
      "/usr/bin/ffmpeg -v error -f lavfi -i color=red:s=40x20 -frames:v 1 -y " + (meta_ / "img/p2/pic.png").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::atomic<int> runs{0};
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  onResize_ = [&runs, gate] {
    ++runs;
    gate.wait();
  };
  constexpr int kClients = 6;
  struct Answer {
    int status = 0;
    std::string body;
  };
  std::vector<Answer> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto r = Get("/v/api/v1/sys/img/p2/pic.png?w=10", aliceToken_);
      if (r) answers[static_cast<std::size_t>(i)] = {r->status, r->body};
    });
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return runs.load() >= 1; }, 10s));
  // The other requests join the run while it is held.
  std::this_thread::sleep_for(300ms);
  go.set_value();
  for (auto& t : clients) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, answers[0].body);
  }
  // The shared answer is the resized image.
  const fs::path back = root_ / "back.png";
  WriteBytes(back, answers[0].body);
  auto decoded = zelkimage::LoadImage(back.string());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Width(), 10);
  EXPECT_EQ(decoded->Height(), 5);
  // Later requests come from the cache file.
  auto later = Get("/v/api/v1/sys/img/p2/pic.png?w=10", aliceToken_);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body, answers[0].body);
  EXPECT_EQ(runs.load(), 1);
}

// A picture of the image store swapped for a link to a private picture after
// the server looked at its name: under the original when it is opened, while
// the request waits for a resize permit, or once the original is open and
// about to be decoded; under a cached resize when it is opened. No answer
// carries the private picture, as stored or resized.
TEST_F(DeliveryRelayTest, APictureSwappedForALinkIsNeverServedOrDecoded) {
  const fs::path pic = meta_ / "img/p3/pic.png";
  const fs::path cached = meta_ / "cache/img/p3/pic.png.10.0.-1";
  const fs::path secret = root_ / "secret.png";
  for (const auto& [colour, file] : {std::pair{"blue", pic}, std::pair{"red", secret}}) {
    fs::create_directories(file.parent_path());
    const std::string cmd = std::string("/usr/bin/ffmpeg -v error -f lavfi -i color=") + colour +
                            ":s=40x20 -frames:v 1 -y " + file.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  fs::copy_file(secret, meta_ / "img/p3/private.png");
  std::atomic<testsupport::LinkSwap*> atDecode{nullptr};
  onResize_ = [&atDecode] {
    if (auto* swap = atDecode.load()) swap->Swap();
  };
  struct Answer {
    int status = 0;
    std::string body;
  };
  const auto fetch = [&](const std::string& name) {
    auto r = Get("/v/api/v1/sys/img/p3/" + name, aliceToken_);
    return r ? Answer{r->status, r->body} : Answer{};
  };
  // The store's picture and the private one, as stored and resized.
  const std::string stored = testsupport::ReadFile(pic.string());
  const std::string privateWhole = testsupport::ReadFile(secret.string());
  const Answer small = fetch("pic.png?w=10");
  const Answer privateSmall = fetch("private.png?w=10");
  ASSERT_EQ(small.status, 200);
  ASSERT_EQ(privateSmall.status, 200);
  ASSERT_NE(small.body, privateSmall.body);

  enum class When { AtOpen, WhilePermitWaits, AtDecode };
  struct Case {
    const char* what;
    std::string name;
    fs::path swapped;
    When when;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"original at its open", "pic.png", pic, When::AtOpen, 404, ""},
      {"original while waiting", "pic.png", pic, When::WhilePermitWaits, 404, ""},
      {"resize input at its open", "pic.png?w=10", pic, When::AtOpen, 404, ""},
      {"resize input while waiting", "pic.png?w=10", pic, When::WhilePermitWaits, 404, ""},
      {"resize input once open", "pic.png?w=10", pic, When::AtDecode, 200, small.body},
      // A cached resize that cannot be used is made again from the original.
      {"cached resize at its open", "pic.png?w=10", cached, When::AtOpen, 200, small.body},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove(cached);
    if (k.swapped == cached) {
      ASSERT_EQ(fetch(k.name).status, 200);
    }
    testsupport::LinkSwap swap(k.swapped, secret);
    Answer got;
    switch (k.when) {
      case When::AtOpen:
        util::SetBeforeOpenHookForTest([&swap](const std::string& path) {
          if (fs::path(path).lexically_normal() == swap.File().lexically_normal()) swap.Swap();
        });
        got = fetch(k.name);
        util::SetBeforeOpenHookForTest({});
        break;
      case When::AtDecode:
        atDecode = &swap;
        got = fetch(k.name);
        atDecode = nullptr;
        break;
      case When::WhilePermitWaits: {
        // Every permit held: the request looks at the names, then waits.
        const int permits = zelkimage::ImageSrvPermits();
        for (int i = 0; i < permits; ++i) ASSERT_TRUE(zelkimage::AcquireImageSrvPermit(std::stop_token{}));
        auto pending = std::async(std::launch::async, [&] { return fetch(k.name); });
        std::this_thread::sleep_for(500ms);
        swap.Swap();
        for (int i = 0; i < permits; ++i) zelkimage::ReleaseImageSrvPermit();
        got = pending.get();
        break;
      }
    }
    swap.PutBack();
    EXPECT_EQ(got.status, k.status);
    EXPECT_TRUE(got.body == k.body) << got.body.size() << " bytes";
    EXPECT_TRUE(got.body != privateWhole && got.body != privateSmall.body);
  }
  // Untouched, the store's picture is served as stored.
  EXPECT_TRUE(fetch("pic.png").body == stored);
}

}  // namespace
}  // namespace zelk::web::deliverytest
