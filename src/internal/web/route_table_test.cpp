// The application API's route table, route by route: each route is
// registered once, under its path, behind the gates its clients expect.
// Every gate is judged by the refusal it gives, so no handler runs except on
// the few routes that need neither signature nor token.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/apisigner/apisigner.h"
#include "infra/clock/clock.h"
#include "infra/httpserver/server.h"
#include "infra/middleware/sign.h"
#include "internal/config/config.h"
#include "internal/handler/users.h"
#include "internal/manager/manager.h"
#include "internal/pkg/encrypt/encrypt.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/storage/user.h"
#include "internal/web/api_test_server.h"
#include "internal/web/route.h"
#include "support/tempdir.h"

namespace zelk::web {
namespace {

using nlohmann::json;

// The fixture binds this key and salt in SetUp, and Call signs with the same pair. If the two
// sides differed, signed calls would be refused with the signature code and hide the gates behind
// it.
constexpr const char* kSignKey = "11111111-2222-3333-4444-555555555555";
constexpr const char* kSignSalt = "FrontSaltOfThirtyCharacters012";

// What stands between a client and the operation, in order.
enum class Gate {
  Open,            // nothing
  Sign,            // the signature only
  SignLogin,       // signature, then login
  LoginSign,       // login, then signature
  Login,           // login only
  Static,          // the static-resource token: 401 on refusal
  LoginAdmin,      // login, then administrator
  SignLoginAdmin,  // signature, login, administrator (or the handler's own administrator check)
  SignLoginPerm,   // signature, login, permission "mdb_manager"
  // The schedule routes check a signature too, but only after the permission, so a user without
  // the permission is refused the same way on every row of this kind, signed or not.
  LoginPerm,       // login, permission "task_manager" (and, for the schedule, administrator)
};

// The path is kept as the pattern the router knows, with ":name" and "*name" in place. The tests
// put "/v" in front and use the pattern to look a route up, and its concrete form to call it.
struct Route {
  const char* method;
  const char* path;  // under "/v"
  Gate gate;
};

// The whole table of the application API under "/v/api" and "/v/media".
const std::vector<Route>& Table() {
  using enum Gate;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The order of rows has no meaning to the tests, but a repeated method and path fails the
  // first one.
  static const std::vector<Route> routes = {
      // items
      {"POST", "/api/v1/item/list", SignLogin},
      {"PUT", "/api/v1/item/favorite", SignLogin},
      {"DELETE", "/api/v1/item/favorite", SignLogin},
      {"POST", "/api/v1/item/watched", SignLogin},
      {"DELETE", "/api/v1/item/watched", SignLogin},
      {"GET", "/api/v1/item/:guid", SignLogin},
      {"DELETE", "/api/v1/item/:guid", SignLoginAdmin},
      // tags
      {"GET", "/api/v1/tag/list", Sign},
      {"GET", "/api/v1/tag/genres", Sign},
      {"GET", "/api/v1/tag/:module", Sign},
      // playing
      {"GET", "/api/v1/play/list", LoginSign},
      {"POST", "/api/v1/play/record", Login},
      {"DELETE", "/api/v1/play/record", LoginSign},
      {"POST", "/api/v1/play/info", LoginSign},
      {"POST", "/api/v1/play/play", LoginSign},
      {"POST", "/api/v1/play/quit", LoginSign},
      {"POST", "/api/v1/play/query", LoginSign},
      {"POST", "/api/v1/play/quality", LoginSign},
      {"POST", "/api/v1/play/setConfigByItem", LoginSign},
      // seasons, episodes, people, credits, favourites
      {"GET", "/api/v1/season/list/:guid", SignLogin},
      {"GET", "/api/v1/episode/list/:guid", Login},
      {"POST", "/api/v1/person/list/:guid", SignLogin},
      {"GET", "/api/v1/person/:guid", SignLogin},
      {"POST", "/api/v1/person/item/list", SignLogin},
      {"POST", "/api/v1/credit/list/:guid", SignLogin},
      {"POST", "/api/v1/favorite/list", SignLogin},
      {"POST", "/api/v1/favorite/sum", SignLogin},
      // streams and search
      {"GET", "/api/v1/stream/list/:guid", SignLogin},
      {"POST", "/api/v1/stream", SignLogin},
      {"GET", "/api/v1/search/list", SignLogin},
      {"POST", "/api/v1/search/rebuild", SignLogin},
      {"GET", "/api/v1/search/indexStatus", SignLogin},
      // system
      {"GET", "/api/v1/sys/version", Open},
      {"GET", "/api/v1/sys/mediasrvVersion", Open},
      {"GET", "/api/v1/sys/hy", Open},
      {"GET", "/api/v1/sys/config", Sign},
      {"GET", "/api/v1/sys/config/:name", Sign},
      {"PUT", "/api/v1/sys/init", SignLoginAdmin},
      {"GET", "/api/v1/sys/img/*file", Static},
      {"GET", "/api/v1/sys/rimg/:file", Static},
      {"GET", "/api/v1/sys/pid", Open},
      {"GET", "/api/v1/sys/progressThumb/*fileHashPath", Static},
      // library summaries
      {"GET", "/api/v1/mediadb/list", SignLogin},
      {"GET", "/api/v1/mediadb/sum", SignLogin},
      // users and logins
      {"GET", "/api/v1/user/info", SignLogin},
      {"POST", "/api/v1/user/info", SignLogin},
      {"POST", "/api/v1/user/passwd", SignLogin},
      {"POST", "/api/v1/user/logout", SignLogin},
      {"POST", "/api/v1/user/status/check", SignLogin},
      {"POST", "/api/v1/user/logincode/bind", SignLogin},
      {"GET", "/api/v1/manager/template/permission", LoginAdmin},
      {"POST", "/api/v1/manager/template/permission", LoginAdmin},
      {"PUT", "/api/v1/manager/user/create", LoginAdmin},
      {"GET", "/api/v1/manager/user/list", LoginAdmin},
      {"POST", "/api/v1/manager/user/:guid", LoginAdmin},
      {"DELETE", "/api/v1/manager/user/:guid", LoginAdmin},
      {"POST", "/api/v1/login", Open},
      {"POST", "/api/v1/auth", Open},
      {"PUT", "/api/v1/logincode/generate", Open},
      {"GET", "/api/v1/logincode/:code", Open},
      {"POST", "/api/v1/user/loginByPassword", Open},
      // subtitles
      {"POST", "/api/v1/subtitle/search", SignLogin},
      {"POST", "/api/v1/subtitle/download", SignLogin},
      {"GET", "/api/v1/subtitle/dl/:stream_guid", Static},
      {"DELETE", "/api/v1/subtitle/del", Login},
      {"POST", "/api/v1/subtitle/predownload", SignLogin},
      {"POST", "/api/v1/subtitle/upload/:media_guid", Login},
      {"PUT", "/api/v1/subtitle/mark", SignLoginAdmin},
      // server
      {"GET", "/api/v1/server/info", Sign},
      {"GET", "/api/v1/server/allVols", SignLoginAdmin},
      {"POST", "/api/v1/server/info", SignLoginAdmin},
      {"GET", "/api/v1/server/gpu/list", SignLoginAdmin},
      {"GET", "/api/v1/server/getAppAuthorizedDir", SignLogin},
      {"POST", "/api/v1/server/path", SignLoginAdmin},
      {"GET", "/api/v1/server/oauthStatus", Sign},
      // library administration
      {"PUT", "/api/v1/mdb/create", SignLoginPerm},
      {"GET", "/api/v1/mdb/list", SignLogin},
      {"POST", "/api/v1/mdb/scan/:guid", SignLoginPerm},
      {"GET", "/api/v1/mdb/:guid", SignLogin},
      {"POST", "/api/v1/mdb/scanall", SignLoginPerm},
      {"POST", "/api/v1/mdb/:guid", SignLoginPerm},
      {"DELETE", "/api/v1/mdb/:guid", SignLoginPerm},
      {"POST", "/api/v1/mdb/setSort", SignLoginPerm},
      // tasks and the schedule
      {"GET", "/api/v1/task/running", LoginPerm},
      {"GET", "/api/v1/task/uselessList", LoginPerm},
      {"POST", "/api/v1/task/removeUseless", LoginPerm},
      {"POST", "/api/v1/task/stop", LoginPerm},
      {"POST", "/api/v1/task/detailList", LoginPerm},
      {"GET", "/api/v1/task/schedule/list", LoginPerm},
      {"POST", "/api/v1/task/schedule/set", LoginPerm},
      {"POST", "/api/v1/task/schedule/getSetting", LoginPerm},
      // media
      {"GET", "/media/*path", Open},
      {"GET", "/api/v1/media/itemfile/:guid", Login},
      {"GET", "/api/v1/media/range/:guid", Login},
      {"POST", "/api/v1/media/p", Login},
      {"GET", "/api/v1/media/list/:guid", Login},
      // manual identification
      {"POST", "/api/v1/scrap/search", SignLoginAdmin},
      {"POST", "/api/v1/scrap/rescrap", SignLoginAdmin},
      {"DELETE", "/api/v1/scrap/:guid", SignLoginAdmin},
      {"POST", "/api/v1/scrap/removeFromBlackByPath", SignLoginAdmin},
      // offline downloads
      {"PUT", "/api/v1/download/task", Login},
      {"GET", "/api/v1/download/task/:guid", Login},
      {"GET", "/api/v1/download/taskProgress", Login},
      {"DELETE", "/api/v1/download/task/:guid", Login},
      {"GET", "/api/v1/download/resolution/:guid", Login},
      // folder view and the web playlist relay
      {"GET", "/api/v1/fileViewAdmin/list", LoginAdmin},
      {"GET", "/api/v1/fileView/list", Login},
      {"GET", "/api/v1/wp/download", Static},
      {"GET", "/api/v1/wp/m3u8", Static},
  };
  return routes;
}

// A concrete path for a pattern: every parameter gets a value.
std::string Concrete(std::string pattern) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    // A marker counts only at the start of a segment; a colon or star in the middle of one is
    // copied as it stands.
    if ((pattern[i] == ':' || pattern[i] == '*') && (i == 0 || pattern[i - 1] == '/')) {
      // Read before the loop below moves i past the marker.
      const bool rest = pattern[i] == '*';
      while (i < pattern.size() && pattern[i] != '/') ++i;
      // The wildcard's value holds a slash, so the call shows that the route takes more than one
      // segment. i now stands at the next slash or at the end, and that slash is copied by the
      // other branch on the next round.
      out += rest ? "x/y" : "x";
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// Each test gets its own server over its own temporary folder, with one administrator and one
// plain user. Requests go through a real socket, so the gates run in the order the router applies
// them.
class RouteTableTest : public ::testing::Test {
 protected:
  // The signature check's settings, bound while the fixture's server serves.
  std::optional<middleware::BoundSignSettings> sign_;
  // The signature settings are bound and the cached initialised flag is dropped before the server
  // starts, so no request can meet the state of an earlier test. The users come after, since they
  // need the storage the server has opened.
  void SetUp() override {
    config::ConfigData cfg;
    cfg.User.TokenExpire = 2592000;
    cfg.CacheMinutes = 5;
    cfg.ListLimit = 500;
    sign_.emplace(middleware::SignSettings{.enabled = true, .frontendKey = kSignKey, .frontendSalt = kSignSalt});
    zelkcache::Delete(manager::kInitializedKey);
    server_ = std::make_unique<testing::ApiServer>(dir_.Path(), cfg);
    // A failed ASSERT here ends SetUp and GoogleTest skips the test body, but TearDown still runs;
    // resetting an empty pointer there does nothing.
    ASSERT_TRUE(server_->Ready());
    // An initialised system, so the administrator check is closed.
    static std::atomic<int> n{0};
    const int id = ++n + 1000 * ::getpid();
    for (auto [name, admin] : {std::pair{"admin", 1}, std::pair{"alice", 0}}) {
      // The guid is 32 characters: the id as 31 zero-padded hexadecimal digits, then the admin
      // flag. With id 42001 (hexadecimal a411) the administrator's ends in "a4111" and alice's in
      // "a4110", so the two differ in the last digit alone.
      const std::string guid = fmt::format("{:031x}{}", id, admin);
      auto made = storage::CreateUser({.Guid = guid,
                                       .Username = name,
                                       .Passwd = *encrypt::HashPassword("x"),
                                       .IsAdmin = admin,
                                       .MediaPermission = 2,
                                       .Status = storage::UserStatusActive});
      ASSERT_TRUE(made.has_value()) << made.error().Text();
      // Only the plain user's guid is kept, because the gates are tested by refusals and the
      // administrator would pass them.
      if (!admin) aliceGuid_ = guid;
    }
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "server-1", .Name = "nas"}).has_value());
  }

  // The reverse of SetUp: the server goes first, so it never serves a request after the signature
  // settings are unbound.
  void TearDown() override {
    server_.reset();
    sign_.reset();
  }

  // A fresh token of a user who is neither administrator nor holder of any
  // permission: a route's handler may end the token it is given.
  std::string AliceToken() { return handler::GetLoginToken(aliceGuid_, {}); }

  // The defaults, status 0 and a null body, stand for a call that got no response at all.
  struct Answer {
    int status = 0;
    json body;
  };
  // Sends one request with neither query nor body. An empty token leaves the Authorization header
  // out, and sign decides whether the authx header is added, so the caller chooses which gates the
  // request can pass.
  Answer Call(const char* method, const std::string& path, const std::string& token, bool sign) {
    httplib::Client client("127.0.0.1", server_->Port());
    // In seconds; a handler that hangs fails its route instead of stopping the whole run.
    client.set_read_timeout(20);
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", token);
    if (sign) {
      // The last member is empty because the request carries no parameters, and the digest must be
      // made from what is really sent.
      const apisigner::RequestView view{method, path, ""};
      const std::int64_t stamp = clock::NowMillis();  // one stamp for the sign and the header
      // The nonce, the stamp and the path that are signed here must be those the request carries.
      // The nonce is written a second time in the header text below, so a change to one needs the
      // same change to the other.
      const std::string s = apisigner::Sign(kSignSalt, apisigner::DecodedPath(path), 123456, stamp,
                                            apisigner::ParamDigest(view, false), kSignKey);
      h.emplace("authx", fmt::format("nonce=123456&timestamp={}&sign={}", stamp, s));
    }
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = h;
    auto r = client.send(req);
    // Without a response the code reads as 0, which matches no refusal code, so an expected
    // refusal fails the test.
    if (!r) return {};
    // Parsing without exceptions: a body that is not JSON gives a discarded value, which is no
    // object, so Code returns 0 for it.
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  // Gives 0 for a body that is not an object and for an object without a code, so open routes that
  // answer plain text can be judged by the same call.
  static int Code(const Answer& a) { return a.body.is_object() ? a.body.value("code", 0) : 0; }

  // Declared before the server, so it is destroyed after it and the folder outlives its user.
  testsupport::TempDir dir_;
  std::string aliceGuid_;
  std::unique_ptr<testing::ApiServer> server_;
};

// Compares the table and the router as sets of "METHOD /v/path" strings, in both directions. A
// route added to the server without a row here fails, and so does a row whose route is gone or
// renamed.
TEST_F(RouteTableTest, EveryRouteIsRegisteredOnceAndNothingElse) {
  std::set<std::string> want;
  for (const Route& r : Table()) {
    // The second member of insert's result is false when the string is already present, which
    // catches a row entered twice. The same path under another method is a different string, as
    // with PUT and DELETE on "/api/v1/item/favorite".
    EXPECT_TRUE(want.insert(fmt::format("{} /v{}", r.method, r.path)).second) << r.method << " " << r.path;
  }
  std::set<std::string> got;
  for (const std::string& r : server_->Router().Routes()) {
    // Routes outside these two prefixes are not the table's concern. The leading space ties the
    // match to the start of the path, right after the method.
    if (r.find(" /v/api/") != std::string::npos || r.find(" /v/media/") != std::string::npos) got.insert(r);
  }
  // Two loops rather than one comparison of the sets, so that a failure names each route and tells
  // which side lacks it.
  for (const std::string& r : want) EXPECT_TRUE(got.contains(r)) << "not registered: " << r;
  for (const std::string& r : got) EXPECT_TRUE(want.contains(r)) << "not in the table: " << r;
}

// Calls each route with nothing, then with one more credential at a time, and expects the code of
// the next gate in line. The calls stop short of passing the last gate, so the handlers behind it
// do not run.
TEST_F(RouteTableTest, EveryRouteRefusesWhatItsGatesRefuse) {
  // The codes as clients see them in the body, written out as numbers, so a change of their values
  // on the server fails here.
  constexpr int kInvalidSign = 5000, kAuthFailed = -2, kPermissionError = -5;
  // Copied into a set once for the lookups below, which use the registered pattern and not the
  // concrete path.
  const std::set<std::string> registered = [&] {
    auto all = server_->Router().Routes();
    return std::set<std::string>(all.begin(), all.end());
  }();
  for (const Route& r : Table()) {
    const std::string path = "/v" + Concrete(r.path);
    // Without this a missing route would also fail each gate check and bury the one useful
    // message.
    if (!registered.contains(fmt::format("{} /v{}", r.method, r.path))) continue;  // reported above
    // Adds the method and path to each failure reported in this round of the loop; the
    // expectations themselves do not say which route they are about.
    SCOPED_TRACE(fmt::format("{} {}", r.method, path));
    const Answer bare = Call(r.method, path, "", false);
    switch (r.gate) {
      case Gate::Open:
        // An open route runs its handler on this bare request, so the answer may be a success or
        // an error of its own. It only must not look like a refusal by one of the gates.
        EXPECT_NE(bare.status, 401);
        EXPECT_NE(Code(bare), kInvalidSign);
        // The password login answers a bad body as a failed login itself.
        if (std::string(r.path) != "/api/v1/login") {
          EXPECT_NE(Code(bare), kAuthFailed);
        }
        break;
      case Gate::Sign:
      case Gate::SignLogin:
        EXPECT_EQ(Code(bare), kInvalidSign);
        // A signed call to a Sign route would get through to the handler, so only SignLogin goes
        // on: with the signature right and no token, the login check must be the one that refuses.
        if (r.gate == Gate::SignLogin) {
          EXPECT_EQ(Code(Call(r.method, path, "", true)), kAuthFailed);
        }
        break;
      case Gate::LoginSign:
        // The bare request lacks both credentials, so the code it gets tells which gate comes
        // first. With the two swapped it would be the signature code here.
        EXPECT_EQ(Code(bare), kAuthFailed);
        EXPECT_EQ(Code(Call(r.method, path, AliceToken(), false)), kInvalidSign);
        break;
      case Gate::Login:
        // Any valid token would reach the handler, so the bare request is the only call made.
        EXPECT_EQ(Code(bare), kAuthFailed);
        break;
      case Gate::Static:
        // The one gate that also shows in the HTTP status; the others are judged by the code in
        // the body alone.
        EXPECT_EQ(bare.status, 401);
        EXPECT_EQ(Code(bare), kAuthFailed);
        break;
      case Gate::LoginAdmin:
      case Gate::LoginPerm:
        EXPECT_EQ(Code(bare), kAuthFailed);
        // Unsigned on purpose: these routes must get as far as the permission check without a
        // signature. That holds for the schedule routes as well, where the permission is checked
        // first.
        EXPECT_EQ(Code(Call(r.method, path, AliceToken(), false)), kPermissionError);
        break;
      case Gate::SignLoginAdmin:
      case Gate::SignLoginPerm:
        // Three calls walk through the three gates in order: nothing sent, signature only, then
        // signature with the token of a user who holds no rights. Each takes away the previous
        // reason for refusal, so a missing or misplaced gate shows up as a wrong code.
        EXPECT_EQ(Code(bare), kInvalidSign);
        EXPECT_EQ(Code(Call(r.method, path, "", true)), kAuthFailed);
        EXPECT_EQ(Code(Call(r.method, path, AliceToken(), true)), kPermissionError);
        break;
    }
  }
}

}  // namespace
}  // namespace zelk::web
