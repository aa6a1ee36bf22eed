// Pictures as a player fetches them: over HTTP, logged in through the
// Jellyfin login, from an image store of real encoded pictures that the test
// decodes again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/cache/mdb/mdb.h"
#include "internal/config/config.h"
#include "internal/jellyfin/collage.h"
#include "internal/jellyfin/route.h"
#include "internal/jellyfin/svc/caches.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/pkg/zelkimage/vipscodec/bmp.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/person.h"
#include "internal/storage/server_row.h"
#include "internal/storage/user.h"
#include "internal/storage/user_right.h"
#include "internal/util/opened_file.h"
#include "internal/web/api_test_server.h"
#include "support/link_swap.h"
#include "support/tempdir.h"

namespace zelk::jellyfin {
namespace {

using Json = nlohmann::ordered_json;

// One answer as the tests compare it. A status of 0 means no answer came at all, so a check for
// 200 or 404 fails as well.
struct Shown {
  int status = 0;
  std::string body;
  std::string contentType;
};

// The average colour of a decoded picture and its size.
struct Seen {
  // Stays 0 when the bytes could not be decoded, which tells a broken picture from a black one.
  int width = 0;
  int height = 0;
  int r = 0, g = 0, b = 0;
};

// Writes the loaded picture again as BMP and reads that back, which gives plain pixel bytes
// whatever format the answer had. A step that fails gives an all-zero Seen.
Seen Decode(const std::string& bytes) {
  auto img = zelkimage::LoadImageFromBuffer(bytes);
  if (!img) return {};
  std::string bmp;
  if (!zelkimage::ImageEncode(".bmp", -1, bmp, *img)) return {};
  auto px = vipscodec::DecodeBmp(bmp);
  if (!px) return {};
  long long sum[3] = {0, 0, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(px->pixels.data());
  const long long n = static_cast<long long>(px->width) * px->height;
  // The stride is the band count, so a fourth band would be skipped: with 4 bands, pixel 2 starts
  // at byte 8.
  for (long long i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) sum[k] += p[i * px->bands + k];
  return {px->width, px->height, int(sum[0] / n), int(sum[1] / n), int(sum[2] / n)};
}

// Runs a server over a temporary image store and seeds two users, four libraries, four movies and
// one person. The order of the members matters: the image store reads its directories from dir_,
// the bindings refer to objects declared before them, and the server's encoder reads
// encoderBroken_.
class JellyfinImageTest : public ::testing::Test {
 protected:
  // The process cache, the test's own, bound before anything it seeds.
  zelkcache::BoundProcessCache processCache_;

  void SetUp() override {
    config::ConfigData cfg;
    cfg.User.TokenExpire = 2592000;
    cfg.CacheMinutes = 5;
    // The tests reuse these guids, so an entry left under one of them would answer in place of the
    // rows seeded below.
    for (const char* lib : {"liba", "libb", "libempty", "lib-c"}) {
      mdbcache::Single::ClearCache(lib);
      zelkcache::Delete(std::string("concat_image:") + lib);
    }
    // The collage encoder breaks while a test says so.
    handler::HandlerOptions options;
    // Leaves some bytes in the output before it fails, so a handler that sent the output despite
    // the error would not match the exact bodies the tests expect.
    options.collageEncoder = [this](const zelkimage::Image& collage, std::string& out) -> Status {
      if (!encoderBroken_.load()) return EncodeCollage(collage, out);
      out = "\xFF\xD8 partial";
      return Fail("encoder broke");
    };
    server_ = std::make_unique<zelk::testing::ApiServer>(
        dir_.Path(), [](httpserver::Router& r, handler::HandlerState& s) { RegisterRoutes(r, s); }, "127.0.0.1",
        std::move(options), cfg);
    ASSERT_TRUE(server_->Ready());
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "server-1", .Name = "nas"}).has_value());
    adminToken_ = TokenOf(AddUser("admin", 1, 2));
    // Alice is no admin and is granted liba alone; the refusals for libb and its movie rest on
    // that.
    const std::string alice = AddUser("alice", 0, 1);
    ASSERT_TRUE(storage::CreateItemUser({.UserGuid = alice, .ItemGuid = "liba"}).has_value());
    aliceToken_ = TokenOf(alice);
    // A library is itself an item row. libempty gets no movie below, so it has no poster to
    // compose from.
    for (const char* lib : {"liba", "libb", "libempty", "lib-c"})
      Exec("INSERT INTO item (guid, type, title) VALUES (?, 'MediaDB', ?)", {db::Value(lib), db::Value(lib)});
    // The solid colours tell which picture was served, and the mix of .jpg and .png lets the
    // content type tell it too. mred alone has a backdrop; the others store an empty one, which
    // makes the handler fall back to the poster.
    Movie("mred", "liba", Picture("/aa/01/red.jpg", 200, 300, {220, 30, 30}),
          Picture("/aa/02/blue.jpg", 320, 180, {30, 40, 220}));
    Movie("mgreen", "liba", Picture("/aa/03/green.png", 200, 300, {30, 200, 40}), "");
    Movie("mother", "libb", Picture("/aa/04/other.jpg", 200, 300, {230, 220, 40}), "");
    Movie("mcyan", "lib-c", Picture("/aa/05/cyan.jpg", 200, 300, {30, 200, 220}), "");
    // Gives mred a media file with a guid of its own, so that a path naming "fred" has to lead to
    // mred's picture.
    Exec("INSERT INTO item_media (guid, item_guid, path, type) VALUES ('fred', 'mred', '/vol1/red.mkv', 0)");
    ASSERT_TRUE(storage::CreatePerson({.Guid = "per-1",
                                       .Lan = "en",
                                       .Name = "Someone",
                                       .ProfilePath = Picture("/pp/01/face.jpg", 100, 150, {240, 240, 240})})
                    .has_value());
  }
  // The server goes first, while the caches, the image store and the encoder flag its handlers use
  // still exist.
  void TearDown() override { server_.reset(); }

  // The guid is also the login name; `name` only forms the password, "alice-pw" for alice. The
  // counter is static, so users added by a later test in the same process get new guids.
  std::string AddUser(const std::string& name, std::int64_t isAdmin, std::int64_t permission) {
    static std::atomic<int> n{0};
    const std::string guid = fmt::format("{:032x}", ++n + 1000 * ::getpid());
    auto hashed = encrypt::HashPassword(name + "-pw");
    EXPECT_TRUE(hashed.has_value());
    EXPECT_TRUE(storage::CreateUser({.Guid = guid,
                                     .Username = guid,
                                     .Passwd = *hashed,
                                     .IsAdmin = isAdmin,
                                     .MediaPermission = permission,
                                     .Status = storage::UserStatusActive})
                    .has_value());
    // TokenOf rebuilds the password from this entry, so a user has to be added here before logging
    // in.
    names_[guid] = name;
    return guid;
  }
  // Logs in over HTTP as a player does. On failure it records the failure and returns an empty
  // token, with which later requests go out without one.
  std::string TokenOf(const std::string& guid) {
    httplib::Client client("127.0.0.1", server_->Port());
    auto r = client.Post("/Users/AuthenticateByName", Player(),
                         Json{{"Username", guid}, {"Pw", names_[guid] + "-pw"}}.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200);
    return r && r->status == 200 ? Json::parse(r->body).value("AccessToken", "") : "";
  }
  // The authorization header is sent even without a token, so a request lacking one is refused
  // with 401 for the token and not with 400 for the header. The token travels in its own header,
  // which the server reads because the first one has no Token field.
  static httplib::Headers Player(const std::string& token = {}) {
    httplib::Headers h{
        {"X-Emby-Authorization",
         R"(MediaBrowser Client="Jellyfin Web", Device="Firefox", DeviceId="dev-1", Version="10.10.3")"}};
    if (!token.empty()) h.emplace("X-Emby-Token", token);
    return h;
  }
  // A failed ASSERT here leaves only this helper: the calling test is marked as failed but runs
  // on.
  void Exec(db::Sql sql, const db::Args& args = {}) {
    auto lease = storage::LibraryDB().Acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->Exec(sql, args).has_value()) << sql.Text();
  }
  // A solid picture stored in the image store; its stored path.
  std::string Picture(const std::string& stored, int w, int h, std::array<int, 3> rgb) {
    std::string pixels;
    for (int i = 0; i < w * h; ++i)
      for (int v : rgb) pixels.push_back(static_cast<char>(v));
    // The raw pixels are wrapped as BMP to get an image object, which is then encoded in the
    // format of the stored name's extension: "/aa/03/green.png" gives ".png".
    auto img = zelkimage::LoadImageFromBuffer(vipscodec::EncodeBmp(pixels, w, h, 3));
    EXPECT_TRUE(img.has_value());
    std::string bytes;
    EXPECT_TRUE(zelkimage::ImageEncode(stored.substr(stored.rfind('.')), -1, bytes, *img).has_value());
    // "img" is joined to the name as text because `stored` begins with "/": appended as a path of
    // its own, it would replace the directory before it.
    const auto full = dir_.Path() / "meta" / ("img" + stored);
    std::filesystem::create_directories(full.parent_path());
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(full, std::ios::binary) << bytes;
    return stored;
  }
  void Movie(const std::string& guid, const std::string& lib, const std::string& poster, const std::string& backdrop) {
    Exec("INSERT INTO item (guid, type, title, posters, backdrops) VALUES (?, 'Movie', ?, ?, ?)",
         {db::Value(guid), db::Value(guid), db::Value(poster), db::Value(backdrop)});
    // This row is what puts the movie into the library, for the access check as well as for the
    // collage.
    Exec("INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES (?, ?)", {db::Value(guid), db::Value(lib)});
  }
  // Makes a client for each call, so several threads can call it at once.
  Shown Get(const std::string& token, const std::string& path) {
    httplib::Client client("127.0.0.1", server_->Port());
    client.set_read_timeout(30);
    auto r = client.Get(path, Player(token));
    if (!r) {
      ADD_FAILURE() << path << ": no answer";
      return {};
    }
    return {r->status, r->body, r->get_header_value("Content-Type")};
  }
  // Built with the same ordered JSON as the handler's message, so bodies can be compared byte for
  // byte. `id` is the id the server resolved, which may differ from the one in the path.
  static std::string NotFound(const std::string& id) {
    return Json{{"message", "poster not found, guid: " + id}}.dump();
  }

  testsupport::TempDir dir_;
  // The Jellyfin caches of this test, bound while it runs.
  svc::Caches caches_;
  svc::CachesBinding cachesBound_{caches_};
  // The directories are given as functions that read dir_ when called, so dir_ has to outlive the
  // store.
  zelkimage::ImageStore images_{{.sources = {.MetaDir = [this] { return (dir_.Path() / "meta").string(); },
                                             .CacheDir = [this] { return (dir_.Path() / "cache").string(); }}}};
  zelkimage::ImageStoreBinding imagesBinding_{zelkimage::BindImageStore(images_)};
  // Atomic because the test's thread writes it while the server's threads read it.
  std::atomic<bool> encoderBroken_{false};
  std::unique_ptr<zelk::testing::ApiServer> server_;
  std::map<std::string, std::string> names_;
  std::string adminToken_;
  std::string aliceToken_;
};

// Each way of naming a picture must end at the right file, known by its colour. "mred-1700000000"
// is too short to end in a view's Etag, so it is cut at its first "-" and gives "mred". With the
// tag "Person" the id comes whole from the path, so "per-1" keeps its "-".
TEST_F(JellyfinImageTest, TagsResolveToTheStoredPictures) {
  struct Case {
    std::string path;
    std::string contentType;
    int r, g, b;
  };
  const Case cases[] = {
      {"/Items/ignored/Images/Primary?tag=mred", "image/jpeg", 220, 30, 30},
      {"/emby/Items/ignored/Images/Primary?tag=mred-1700000000", "image/jpeg", 220, 30, 30},
      {"/Items/mred/Images/Backdrop?tag=mred", "image/jpeg", 30, 40, 220},
      // Without a backdrop the poster stands in.
      {"/Items/x/Images/Backdrop?tag=mgreen", "image/png", 30, 200, 40},
      {"/Items/per-1/Images/Primary?tag=Person", "image/jpeg", 240, 240, 240},
      // Players that send no tag, only a size: the path names the item.
      {"/Items/mred/Images/Primary?fillHeight=300&fillWidth=200&quality=96", "image/jpeg", 220, 30, 30},
      // A playable item's "Id" is its file's guid.
      {"/Items/fred/Images/Primary?maxHeight=300", "image/jpeg", 220, 30, 30},
      {"/Items/mgreen/Images/Backdrop?maxWidth=700", "image/png", 30, 200, 40},
      {"/Items/mred/Images/Primary?Tag=mgreen", "image/png", 30, 200, 40},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    const Shown a = Get(adminToken_, tc.path);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.contentType, tc.contentType);
    const Seen s = Decode(a.body);
    // Stops here if nothing was decoded, since the zero colours would only add misleading
    // failures.
    ASSERT_GT(s.width, 0);
    // JPEG is lossy, so a solid colour comes back slightly changed; 12 is still far less than the
    // distance between the seeded colours.
    EXPECT_NEAR(s.r, tc.r, 12);
    EXPECT_NEAR(s.g, tc.g, 12);
    EXPECT_NEAR(s.b, tc.b, 12);
  }
}

// The id in the message shows how the tag was read: "no-such-item" is cut at its first "-" and
// gives "no". Types are matched exactly, so "primary" finds nothing although mred has a poster.
// Alice's refusals read just like the answer for an unknown id.
TEST_F(JellyfinImageTest, UnknownOrRefusedPicturesAnswerTheMessage) {
  struct Case {
    std::string token;
    std::string path;
    std::string id;
  };
  const Case cases[] = {
      {adminToken_, "/Items/nothing/Images/Primary", "nothing"},
      {adminToken_, "/Items/mred/Images/Thumb", "mred"},
      {adminToken_, "/Items/x/Images/Primary?tag=no-such-item", "no"},
      {adminToken_, "/Items/x/Images/primary?tag=mred", "mred"},
      {adminToken_, "/Items/x/Images/Thumb?tag=mred", "mred"},
      {adminToken_, "/Items/per-1/Images/Backdrop?tag=Person", "per-1"},
      // A library that is not the user's: neither its items nor its collage.
      {aliceToken_, "/Items/x/Images/Primary?tag=mother", "mother"},
      {aliceToken_, "/Items/x/Images/Primary?tag=libb-20261214", "libb"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    const Shown a = Get(tc.token, tc.path);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, NotFound(tc.id));
  }
  // The tag's first part is the id, whatever the path names.
  EXPECT_EQ(Get(aliceToken_, "/Items/mred/Images/Primary?tag=mother-1").body, NotFound("mother"));
  // The login check answers before the handler looks for the picture, hence 401 and not the 404
  // message.
  EXPECT_EQ(Get("", "/Items/x/Images/Primary?tag=mred").status, 401);
}

TEST_F(JellyfinImageTest, ALibraryShowsACollageOfItsPosters) {
  // Later checks compare with this starting value, so they count only what this test composes.
  const int before = server_->State().CollagesComposed().load();
  const Shown a = Get(aliceToken_, "/Items/liba/Images/Primary?tag=liba-20261214");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.contentType, "image/jpeg");
  const Seen s = Decode(a.body);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 360);
  // Two tiles of the red and green posters on black: some of each colour.
  EXPECT_GT(s.r, 10);
  EXPECT_GT(s.g, 10);
  // Any type, and later requests, take the cached collage.
  const Shown again = Get(adminToken_, "/emby/Items/x/Images/Backdrop?tag=liba");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(Decode(again.body).width, 640);
  EXPECT_EQ(server_->State().CollagesComposed().load(), before + 1);

  // A library without posters: an empty 404, and nothing cached.
  const Shown empty = Get(adminToken_, "/Items/x/Images/Primary?tag=libempty");
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.body, "");
  EXPECT_FALSE(zelkcache::Has("concat_image:libempty"));

  // A library whose guid holds "-": by the views' tag and by its path alone.
  for (const char* path :
       {"/Items/x/Images/Primary?tag=lib-c-2026-12-14T10:05:00.0000000Z", "/Items/lib-c/Images/Primary?maxWidth=400"}) {
    // The first tag has 34 characters, so the handler looks for the "-" at 34 - 29 = 5, finds an
    // Etag after it and keeps "lib-c"; a cut at the first "-" would give "lib". The second path
    // has no tag, and its id stays whole because it is an item's own guid.
    SCOPED_TRACE(path);
    const Shown c = Get(adminToken_, path);
    ASSERT_EQ(c.status, 200) << c.body;
    // Still 640 for the request with maxWidth=400: a collage is sent at its full size.
    EXPECT_EQ(Decode(c.body).width, 640);
  }
}

// The collage is cached before it is encoded, so the first failure leaves it there and the second
// request fails in the cached branch, with its own message. Once the encoder works again, the same
// cached collage is served, so a failed encoding does not spoil the entry.
TEST_F(JellyfinImageTest, EncodingFailuresAnswerACleanError) {
  encoderBroken_ = true;
  const Shown fresh = Get(adminToken_, "/Items/x/Images/Primary?tag=liba");
  EXPECT_EQ(fresh.status, 404);
  EXPECT_EQ(fresh.body, R"({"message":"failed to encode image, guid: liba"})");
  const Shown cached = Get(adminToken_, "/Items/x/Images/Primary?tag=liba");
  EXPECT_EQ(cached.status, 404);
  EXPECT_EQ(cached.body, R"({"message":"failed to encode cached image, guid: liba"})");
  encoderBroken_ = false;
  const Shown mended = Get(adminToken_, "/Items/x/Images/Primary?tag=liba");
  EXPECT_EQ(mended.status, 200);
  EXPECT_EQ(Decode(mended.body).width, 640);
}

// The lock per library makes three of the requests wait and then find the cached collage. Without
// it, several could miss the cache together and the count would rise by more than one.
TEST_F(JellyfinImageTest, SimultaneousRequestsComposeOnce) {
  const int before = server_->State().CollagesComposed().load();
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&] {
      if (Get(adminToken_, "/Items/x/Images/Primary?tag=liba").status == 200) ++ok;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(server_->State().CollagesComposed().load(), before + 1);
}

// A poster swapped for a link to a private picture after the server looked
// at its name: when the poster is opened, or while the request waits for a
// resize permit. The item's picture is refused, and a library's collage
// leaves the poster out; the private picture shows in neither.
TEST_F(JellyfinImageTest, APictureSwappedForALinkIsNeverServedOrDecoded) {
  namespace fs = std::filesystem;
  const fs::path store = dir_.Path() / "meta/img";
  const fs::path secret = dir_.Path() / "private.jpg";
  // Picture encodes the file inside the store, and the rename moves it out. substr(1) drops the
  // leading "/", which would otherwise make the joined path ignore `store`.
  fs::rename(store / Picture("/zz/99/private.jpg", 200, 300, {200, 40, 220}).substr(1), secret);
  const std::string privateBytes = testsupport::ReadFile(secret);
  const fs::path red = store / "aa/01/red.jpg";
  struct Case {
    const char* path;
    bool whilePermitWaits;
    int status;
  };
  // The collage case needs a collage composed during the swap; the cases before it ask only for
  // the item's picture, so none is cached yet.
  const Case cases[] = {
      {"/Items/mred/Images/Primary", false, 404},
      {"/Items/mred/Images/Primary", true, 404},
      {"/Items/x/Images/Primary?tag=liba", false, 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.path) + (k.whilePermitWaits ? " while waiting" : " at its open"));
    testsupport::LinkSwap swap(red, secret);
    Shown got;
    if (k.whilePermitWaits) {
      // Every permit held: the request looks at the name, then waits.
      const int permits = zelkimage::ImageSrvPermits();
      for (int i = 0; i < permits; ++i) ASSERT_TRUE(zelkimage::AcquireImageSrvPermit(std::stop_token{}));
      auto pending = std::async(std::launch::async, [&] { return Get(adminToken_, k.path); });
      // Gives the request time to look at the name and reach the wait for a permit; a swap made
      // sooner could come before that look.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      swap.Swap();
      // Released only after the swap, so the request goes on with the link already in place.
      for (int i = 0; i < permits; ++i) zelkimage::ReleaseImageSrvPermit();
      got = pending.get();
    } else {
      // Swaps at the last moment before the open, and only for the red poster. Both paths are
      // normalised first, since the same file may be spelled differently.
      util::SetBeforeOpenHookForTest([&swap](const std::string& path) {
        if (fs::path(path).lexically_normal() == swap.File().lexically_normal()) swap.Swap();
      });
      got = Get(adminToken_, k.path);
      // The hook refers to `swap`, which ends with this round of the loop, so it must not stay
      // set.
      util::SetBeforeOpenHookForTest({});
    }
    swap.PutBack();
    EXPECT_EQ(got.status, k.status);
    EXPECT_TRUE(got.body != privateBytes);
    if (got.status != 200) continue;
    // The collage of the green poster alone: neither red nor the private
    // picture's blue in it.
    const Seen s = Decode(got.body);
    EXPECT_EQ(s.width, 640);
    // The green poster has only 30 red and 40 blue, and the black around it lowers both averages;
    // a red or private tile would lift them.
    EXPECT_LT(s.r, 20);
    EXPECT_LT(s.b, 25);
  }
  // Untouched, the poster is served as stored.
  EXPECT_TRUE(Get(adminToken_, "/Items/mred/Images/Primary").body == testsupport::ReadFile(red));
}

}  // namespace
}  // namespace zelk::jellyfin
