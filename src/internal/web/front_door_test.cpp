// The API's front door as clients meet it: request signature, login tokens,
// activity records, administrator and permission checks, over both real
// listeners (TCP and the unix socket).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "infra/apisigner/apisigner.h"
#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "infra/httpserver/server.h"
#include "infra/jsonx/jsonx.h"
#include "infra/middleware/sign.h"
#include "infra/zlog/zlog.h"
#include "internal/config/config.h"
#include "internal/handler/last_access.h"
#include "internal/handler/middleware.h"
#include "internal/handler/request.h"
#include "internal/handler/token.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/storage/user.h"
#include "internal/web/route.h"
#include "support/eventually.h"
#include "support/rawsocket.h"
#include "support/tempdir.h"

namespace zelk::web {
namespace {

// The login check, its token store and the request helpers that these routes use.
using namespace zelk::handler;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;

constexpr const char* kKey = "11111111-2222-3333-4444-555555555555";
constexpr const char* kSalt = "FrontSaltOfThirtyCharacters012";
constexpr const char* kInvalidSign = R"({"code":5000,"msg":"invalid sign","data":null})";
constexpr const char* kAuthFailed = R"({"msg":"Auth Failed","code":-2,"data":null})";
constexpr const char* kValid = R"({"msg":"","code":0,"data":{"valid":true}})";
constexpr const char* kPermissionError = R"({"msg":"Permission Error","code":-5,"data":null})";
constexpr std::int64_t kMonth = 2592000;

// The "authx" value an application would send, made with the shared writer.
std::string Authx(const std::string& method, const std::string& target, const std::string& body,
                  std::int64_t timestamp = clock::NowMillis(), const char* salt = kSalt) {
  const apisigner::RequestView view{method, target, body};
  const std::string sign = apisigner::Sign(salt, apisigner::DecodedPath(target), 123456, timestamp,
                                           apisigner::ParamDigest(view, false), kKey);
  return fmt::format("nonce=123456&timestamp={}&sign={}", timestamp, sign);
}

// A raw client, for requests no well-behaved HTTP client sends.
using testsupport::RawSocket;

class FrontDoorTest : public ::testing::Test {
 protected:
  // The signature check's settings, bound while the fixture's server serves.
  std::optional<middleware::BoundSignSettings> sign_;
  void SetUp() override {
    clock_.Set(std::chrono::system_clock::now());
    clockBinding_.emplace(clock::BindClock(clock_));
    sign_.emplace(
        middleware::SignSettings{.enabled = true, .frontendKey = kKey, .frontendSalt = kSalt, .ageWindow = 10min});

    auto library = storage::OpenLibrary({.file = dir_ / "database/library.db", .listLimit = 500});
    ASSERT_TRUE(library.has_value()) << library.error().Text();
    library_ = std::move(*library);
    activity::Options o;
    o.DsnText = dir_ / "database/activity.db";
    auto activityStore = activity::Open(o);
    ASSERT_TRUE(activityStore.has_value());
    activity_ = std::move(*activityStore);
    lastAccess_.emplace();

    // Names unique per test.
    static std::atomic<int> counter{0};
    id_ = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    AddUser("admin", 1, storage::UserStatusActive);
    AddUser("alice", 0, storage::UserStatusActive);
    AddUser("bob", 0, storage::UserStatusActive);
    AddUser("gone", 0, storage::UserStatusDeleted);
    auto lease = storage::LibraryDB().Acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->Exec(db::Sql("INSERT INTO user_permission (user_guid, permission) VALUES (?, ?)"),
                               {db::Value(Guid("bob")), db::Value(std::string("task_manager"))}));

    Register();
    auto tcp = httpserver::HttpListener::BindTcp(router_, "127.0.0.1", 0);
    ASSERT_TRUE(tcp.has_value());
    tcp_ = std::move(*tcp);
    auto unixSocket = httpserver::HttpListener::BindUnix(router_, UnixPath(), 0666);
    ASSERT_TRUE(unixSocket.has_value());
    unix_ = std::move(*unixSocket);
    threads_.emplace_back([this] { (void)tcp_->Serve(); });
    threads_.emplace_back([this] { (void)unix_->Serve(); });
  }

  void TearDown() override {
    if (tcp_) tcp_->Stop();
    if (unix_) unix_->Stop();
    for (auto& t : threads_) t.join();
    lastAccess_.reset();
    activity_.reset();
    library_.reset();
    clockBinding_.reset();
    sign_.reset();
  }

  void Register() {
    httpserver::Group v = RegisterBaseRoutes(router_, dir_.Path().string());
    auto echo = [](httpserver::Context& c) {
      auto body = c.Body();
      c.String(200, body ? "ok:" + *body : "no body");
    };
    httpserver::Group signedGroup = v.Sub("/api/v1/signed", {middleware::ValidateFrontendSign});
    signedGroup.GET("/echo", {echo});
    signedGroup.POST("/echo", {echo});
    auto me = [](httpserver::Context& c) { c.String(200, getUserGuid(c)); };
    v.Sub("/api/v1/login", {CheckLogin}).GET("/me", {me});
    v.Sub("/api/v1/task", {CheckLogin}).GET("/running", {me});
    v.Sub("/api/v1/sys", {CheckLoginWithStaticRes(agents_)}).GET("/img/*file", {[](httpserver::Context& c) {
                                                                   c.String(200,
                                                                            CurrentUser(c) ? "img with user" : "img");
                                                                 }});
    v.Sub("/api/v1/admin", {CheckLogin, CheckAdmin}).GET("/x", {me});
    v.Sub("/api/v1/perm", {CheckLogin, CheckPermission("task_manager")}).GET("/x", {me});
    v.Sub("/api/v1/err", {CheckLogin}).GET("/:kind", {[](httpserver::Context& c) {
                                             const Error e = c.Param("kind") == "zelk"
                                                                 ? Error(zelkerror::NotFound)
                                                                 : Error::Plain("disk /secret on fire");
                                             handledErr(c, e);
                                           }});
    v.Sub("/api/v1/item", {CheckLogin}).POST("/list/:guid", {[](httpserver::Context& c) {
                                               handleItemListReq(c, [](const model::ItemListReq& r) {
                                                 return model::Success(
                                                     nlohmann::ordered_json{{"user_guid", r.UserGuid},
                                                                            {"item_guid", r.ItemGuid},
                                                                            {"page", r.Page},
                                                                            {"page_size", r.PageSize}});
                                               });
                                             }});
    v.Sub("/api/v1/play", {CheckLogin}).POST("/info", {[](httpserver::Context& c) {
                                               handlePlayReq(c, [](const model::ItemPlayReq& r) {
                                                 return model::Success(nlohmann::ordered_json{
                                                     {"user_guid", r.UserGuid},
                                                     {"item_guid", r.ItemGuid},
                                                     {"ts", r.Ts},
                                                     {"audio_index", r.DirectLinkAudioIndex.value_or(-1)},
                                                     {"without_stream", r.WithoutStream}});
                                               });
                                             }});
    RegisterSessionRoutes(v);
  }

  std::string Guid(const std::string& name) const { return name + "-" + id_; }
  std::string UnixPath() const { return dir_ / "zelk_media.sock"; }

  void AddUser(const std::string& name, std::int64_t isAdmin, std::int64_t status) {
    auto s = storage::CreateUser(storage::User{
        .Guid = Guid(name), .Username = name, .IsAdmin = isAdmin, .MediaPermission = 2, .Status = status});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
  }
  // A fresh token of the user, alive from now.
  std::string Login(const std::string& name) {
    static std::atomic<int> n{0};
    const std::string token = fmt::format("{:032x}", std::hash<std::string>{}(id_ + name) + ++n);
    auto s = activity::CreateUseToken(activity::UserToken{.Token = token, .UserGuid = Guid(name), .Status = 1});
    EXPECT_TRUE(s.has_value());
    return token;
  }

  httplib::Client Tcp() const {
    httplib::Client c("127.0.0.1", tcp_->Port());
    c.set_read_timeout(10);
    return c;
  }
  httplib::Client Unix() const {
    httplib::Client c(UnixPath());
    c.set_address_family(AF_UNIX);
    c.set_read_timeout(10);
    return c;
  }
  // Runs `f` once per listener.
  void OnBoth(const std::function<void(httplib::Client&, const std::string&)>& f) {
    auto tcp = Tcp();
    f(tcp, "tcp");
    auto unix = Unix();
    f(unix, "unix");
  }

  // Runs `send` `requests` times on each of `clients` clients at once, half
  // of them over each listener; answers how many sends said true.
  int FromManyClients(int clients, int requests, const std::function<bool(httplib::Client&)>& send) {
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        auto client = i % 2 ? Unix() : Tcp();
        for (int k = 0; k < requests; ++k) {
          if (send(client)) ++passed;
        }
      });
    }
    for (auto& t : threads) t.join();
    return passed.load();
  }

  // The signed login-status check of `token`: the answer's body.
  static std::string StatusCheck(httplib::Client& client, const std::string& token) {
    const std::string path = "/v/api/v1/user/status/check";
    auto r = client.Post(path, {{"authx", Authx("POST", path, "")}, {"Authorization", token}}, "", "application/json");
    return r ? r->body : "no answer";
  }

  std::int64_t ActivityRows(const std::string& path) {
    auto conn = db::Conn::Open(dir_ / "database/activity.db", 15000, nullptr);
    if (!conn) return -1;
    auto row = (*conn)->QueryRow(db::Sql("SELECT count(*) FROM user_activity_log WHERE path = ?"), {db::Value(path)});
    return row ? db::AsInt(row->front()) : -1;
  }

  testsupport::TempDir dir_;
  clock::FakeClock clock_;
  std::unique_ptr<storage::BoundLibrary> library_;
  std::unique_ptr<activity::BoundStore> activity_;
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
  // The process cache the tokens and the last-access marks are kept in.
  zelkcache::BoundProcessCache processCache_;
  std::string id_;
  httpserver::Router router_;
  std::unique_ptr<httpserver::HttpListener> tcp_;
  std::unique_ptr<httpserver::HttpListener> unix_;
  std::vector<std::thread> threads_;
  std::optional<LastAccessWriter> lastAccess_;
  UserAgentLists agents_;
};

TEST_F(FrontDoorTest, SignatureAdmitsSignedRequestsAndRefusesTamperedOnes) {
  const std::int64_t now = clock::NowMillis();
  struct Case {
    std::string name, method, target, body, authx;
    std::string want;  // the handler's answer, or the refusal
  } cases[] = {
      {"signed GET", "GET", "/v/api/v1/signed/echo?b=2&a=1", "", Authx("GET", "/v/api/v1/signed/echo?b=2&a=1", ""),
       "ok:"},
      {"query order is not signed", "GET", "/v/api/v1/signed/echo?b=2&a=1", "",
       Authx("GET", "/v/api/v1/signed/echo?a=1&b=2", ""), "ok:"},
      {"a sign parameter is left out", "GET", "/v/api/v1/signed/echo?a=1&sign=x", "",
       Authx("GET", "/v/api/v1/signed/echo?a=1", ""), "ok:"},
      {"tampered query", "GET", "/v/api/v1/signed/echo?a=2", "", Authx("GET", "/v/api/v1/signed/echo?a=1", ""),
       kInvalidSign},
      {"no header", "GET", "/v/api/v1/signed/echo", "", "", kInvalidSign},
      {"stale", "GET", "/v/api/v1/signed/echo", "", Authx("GET", "/v/api/v1/signed/echo", "", now - 11 * 60000),
       kInvalidSign},
      {"other salt", "GET", "/v/api/v1/signed/echo", "",
       Authx("GET", "/v/api/v1/signed/echo", "", now, "OtherSaltOfThirtyCharacters012"), kInvalidSign},
      {"signed POST", "POST", "/v/api/v1/signed/echo", R"({"a":1})",
       Authx("POST", "/v/api/v1/signed/echo", R"({"a":1})"), R"(ok:{"a":1})"},
      {"tampered body", "POST", "/v/api/v1/signed/echo", R"({"a":2})",
       Authx("POST", "/v/api/v1/signed/echo", R"({"a":1})"), kInvalidSign},
      {"other path", "POST", "/v/api/v1/signed/echo", "", Authx("POST", "/v/api/v1/other", ""), kInvalidSign},
  };
  // A sign differing only in letter case is another sign.
  std::string upper = Authx("GET", "/v/api/v1/signed/echo", "");
  for (auto i = upper.find("sign=") + 5; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  OnBoth([&](httplib::Client& client, const std::string& via) {
    for (const auto& k : cases) {
      httplib::Headers h;
      if (!k.authx.empty()) h.emplace("authx", k.authx);
      auto r = k.method == "GET" ? client.Get(k.target, h) : client.Post(k.target, h, k.body, "application/json");
      ASSERT_TRUE(r) << via << " " << k.name;
      EXPECT_EQ(r->status, 200) << via << " " << k.name;
      EXPECT_EQ(r->body, k.want) << via << " " << k.name;
    }
    auto r = client.Get("/v/api/v1/signed/echo", {{"authx", upper}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, kInvalidSign) << via;
  });
}

TEST_F(FrontDoorTest, SignatureIsOffAtLogLevelDebug) {
  for (const char* level : {"debug", "info"}) {
    config::ConfigData cfg;
    cfg.LogLevel = level;
    cfg.Web.FrontendApiKey = kKey;
    cfg.Secrets["frontend_salt"] = kSalt;
    sign_.emplace(SignSettingsFromConfig(cfg, config::SignSettingsOf(cfg)));
    const std::string want = std::string(level) == "debug" ? "ok:" : kInvalidSign;
    OnBoth([&](httplib::Client& client, const std::string& via) {
      auto r = client.Get("/v/api/v1/signed/echo");
      ASSERT_TRUE(r) << via;
      EXPECT_EQ(r->body, want) << via << " " << level;
    });
  }
  // The settings come from the configuration in both cases.
  auto r = Tcp().Get("/v/api/v1/signed/echo", {{"authx", Authx("GET", "/v/api/v1/signed/echo", "")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok:");
}

// A body over the cap is refused at once, from its declared length, without
// waiting for (or reading) the rest; the connection is closed after the answer
// so the unread rest can never be taken for a request.
TEST_F(FrontDoorTest, OversizedSignedBodyIsRefusedWithoutBeingRead) {
  const std::string target = "/v/api/v1/signed/echo";
  for (bool overUnix : {false, true}) {
    RawSocket s = overUnix ? RawSocket::Unix(UnixPath()) : RawSocket::Tcp(tcp_->Port());
    ASSERT_TRUE(s.Connected());
    // The rest of the body never comes: answered at all, it was answered
    // without waiting for it.
    ASSERT_TRUE(s.Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nauthx: {}\r\nContent-Length: {}\r\n\r\n{{\"a\":",
                                   target, Authx("POST", target, "{}"), (64u << 20))));
    bool closed = false;
    const std::string answer = s.ReadUntilClosed(30s, closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with(kInvalidSign)) << answer;
    EXPECT_TRUE(closed) << overUnix;
  }

  // A chunked body declares no length: reading stops at the cap.
  RawSocket s = RawSocket::Tcp(tcp_->Port());
  ASSERT_TRUE(s.Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nauthx: {}\r\nTransfer-Encoding: chunked\r\n\r\n",
                                 target, Authx("POST", target, "{}"))));
  std::atomic<std::size_t> sent{0};
  std::thread writer([&] {
    const std::string chunk = fmt::format("10000\r\n{}\r\n", std::string(0x10000, 'x'));
    while (sent < (std::size_t{256} << 20) && s.Send(chunk)) sent += 0x10000;
  });
  bool closed = false;
  const std::string answer = s.ReadUntilClosed(10s, closed);
  writer.join();
  EXPECT_TRUE(answer.ends_with(kInvalidSign)) << answer.substr(0, 200);
  EXPECT_TRUE(closed);
  EXPECT_LT(sent.load(), std::size_t{256} << 20);

  // The server is unharmed and a signed body within the cap still passes.
  auto r = Tcp().Post(target, {{"authx", Authx("POST", target, "{}")}}, "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok:{}");
}

// A request with neither a length nor chunked encoding has no body: it is
// answered at once, not after the transport waited for the client to close.
TEST_F(FrontDoorTest, SignedPostWithoutLengthIsNotKeptWaiting) {
  const std::string target = "/v/api/v1/signed/echo";
  RawSocket s = RawSocket::Tcp(tcp_->Port());
  // The client never closes: answered at all, it was answered without
  // waiting for that.
  ASSERT_TRUE(
      s.Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nauthx: {}\r\n\r\n", target, Authx("POST", target, ""))));
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!answer.ends_with("ok:") && std::chrono::steady_clock::now() < until) answer += s.Read(4096, 100ms);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("ok:")) << answer;
  // Answered on a connection kept open, not by closing it.
  bool closed = false;
  (void)s.ReadUntilClosed(100ms, closed);
  EXPECT_FALSE(closed);
}

// Without a signature header nothing of the body is read either.
TEST_F(FrontDoorTest, UnsignedBodyIsNotRead) {
  RawSocket s = RawSocket::Tcp(tcp_->Port());
  ASSERT_TRUE(s.Send("POST /v/api/v1/signed/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\nabc"));
  bool closed = false;
  const std::string answer = s.ReadUntilClosed(4s, closed);
  EXPECT_TRUE(answer.ends_with(kInvalidSign)) << answer;
  EXPECT_TRUE(closed);
}

TEST_F(FrontDoorTest, LoginTakesTheTokenFromHeaderQueryOrCookie) {
  const std::string token = Login("alice");
  const std::string other = Login("bob");
  struct Case {
    std::string name;
    httplib::Headers headers;
    std::string query;
    std::string want;
  } cases[] = {
      {"header", {{"Authorization", token}}, "", Guid("alice")},
      {"query", {}, "?authorization=" + token, Guid("alice")},
      {"cookie", {{"Cookie", "a=b; Zelk-MC-token=" + token}}, "", Guid("alice")},
      {"header before cookie", {{"Authorization", other}, {"Cookie", "Zelk-MC-token=" + token}}, "", Guid("bob")},
      {"none", {}, "", kAuthFailed},
      {"never issued", {{"Authorization", std::string(32, 'f')}}, "", kAuthFailed},
      {"scheme word is part of the token", {{"Authorization", "Bearer " + token}}, "", kAuthFailed},
  };
  OnBoth([&](httplib::Client& client, const std::string& via) {
    for (const auto& k : cases) {
      auto r = client.Get("/v/api/v1/login/me" + k.query, k.headers);
      ASSERT_TRUE(r) << via << " " << k.name;
      EXPECT_EQ(r->status, 200) << via << " " << k.name;
      EXPECT_EQ(r->body, k.want) << via << " " << k.name;
    }
    // The preflight needs no token.
    auto r = client.Options("/v/api/v1/login/me");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204) << via;
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*") << via;
  });
}

// The token check's verdicts in order: empty, then the newest activity
// entry (missing or older than token_expire: expired), then the token row and
// its user (missing or no longer active: invalid).
TEST_F(FrontDoorTest, TokenCheckRatesInOrder) {
  const std::string token = Login("alice");
  const std::string deleted = Login("gone");
  EXPECT_EQ(CheckTokenValid("").Status, loginstatus::InValid);
  EXPECT_EQ(CheckTokenValid("never-issued").Status, loginstatus::Expired) << "no entry: expired before invalid";
  EXPECT_EQ(CheckTokenValid(deleted).Status, loginstatus::InValid);
  const TokenCheck alive = CheckTokenValid(token);
  ASSERT_EQ(alive.Status, loginstatus::Valid);
  ASSERT_TRUE(alive.User);
  EXPECT_EQ(alive.User->Guid, Guid("alice"));

  clock_.Advance(std::chrono::seconds(kMonth));
  EXPECT_EQ(CheckTokenValid(token).Status, loginstatus::Valid);
  clock_.Advance(1s);
  EXPECT_EQ(CheckTokenValid(token).Status, loginstatus::Expired);
  ASSERT_TRUE(activity::LogActivityNow({.Token = token, .UserGuid = Guid("alice")}).has_value());
  EXPECT_EQ(CheckTokenValid(token).Status, loginstatus::Valid);
  ASSERT_TRUE(activity::DelUserToken(token).has_value());
  DropTokenUser(token);
  EXPECT_EQ(CheckTokenValid(token).Status, loginstatus::InValid);
}

TEST_F(FrontDoorTest, ExpiredLoggedOutAndDeletedTokensAreRefused) {
  const std::string used = Login("alice");
  const std::string idle = Login("alice");
  const std::string loggedOut = Login("bob");
  const std::string deleted = Login("gone");
  auto me = [&](const std::string& token) {
    auto r = Tcp().Get("/v/api/v1/login/me", {{"Authorization", token}});
    return r ? r->body : "no answer";
  };
  EXPECT_EQ(me(loggedOut), Guid("bob"));
  ASSERT_TRUE(activity::DelUserToken(loggedOut).has_value());
  DropTokenUser(loggedOut);
  EXPECT_EQ(me(loggedOut), kAuthFailed);
  EXPECT_EQ(me(deleted), kAuthFailed);

  // Exactly token_expire seconds after the last request the token still lives.
  clock_.Advance(std::chrono::seconds(kMonth));
  EXPECT_EQ(me(used), Guid("alice"));
  ASSERT_TRUE(Eventually([&] { return ActivityRows("/v/api/v1/login/me") >= 2; }));
  clock_.Advance(1s);
  EXPECT_EQ(me(idle), kAuthFailed);
  // The request a second ago renewed `used`, though its cached entry is old.
  EXPECT_EQ(me(used), Guid("alice"));
}

TEST_F(FrontDoorTest, PassingRequestsLeaveActivityAndLastAccess) {
  const std::string token = Login("alice");
  auto get = [&](const std::string& path) {
    // From the loopback, as through the platform's proxy: its entry, the last, is the client.
    auto r = Tcp().Get(path, {{"Authorization", token}, {"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}});
    return r ? r->body : "no answer";
  };
  EXPECT_EQ(get("/v/api/v1/task/running"), Guid("alice"));
  EXPECT_EQ(get("/v/api/v1/login/me"), Guid("alice"));
  // One writer takes the queue in order: once the second record is in, the
  // first would be too.
  ASSERT_TRUE(Eventually([&] { return ActivityRows("/v/api/v1/login/me") == 1; }));
  EXPECT_EQ(ActivityRows("/v/api/v1/task/running"), 0);
  auto conn = db::Conn::Open(dir_ / "database/activity.db", 15000, nullptr);
  ASSERT_TRUE(conn.has_value());
  auto row = (*conn)->QueryRow(db::Sql("SELECT token, user_guid, ip FROM user_activity_log WHERE path = ?"),
                               {db::Value(std::string("/v/api/v1/login/me"))});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(db::AsText((*row)[0]), token);
  EXPECT_EQ(db::AsText((*row)[1]), Guid("alice"));
  EXPECT_EQ(db::AsText((*row)[2]), "10.0.0.1");

  // The last access is written once a minute at most, off the request path.
  auto lastLogin = [&] {
    lastAccess_->Flush();
    return storage::GetUserByGuid(Guid("alice"))->LastLoginTime;
  };
  EXPECT_EQ(lastLogin(), clock::NowSeconds());
  ASSERT_TRUE(storage::UpdateUserProps(Guid("alice"), {{"last_login_time", db::Value(std::int64_t{7})}}).has_value());
  clock_.Advance(59s);
  get("/v/api/v1/login/me");
  EXPECT_EQ(lastLogin(), 7);
  clock_.Advance(2s);
  get("/v/api/v1/login/me");
  EXPECT_EQ(lastLogin(), clock::NowSeconds());
}

TEST_F(FrontDoorTest, StaticResourcesAnswer401AndStoreNoUser) {
  const std::string token = Login("alice");
  struct Case {
    std::string name, query;
    int status;
    std::string body;
  } cases[] = {
      {"token in the query", "?authorization=" + token, 200, "img"},
      {"no token", "", 401, kAuthFailed},
      {"unknown token", "?authorization=abc", 401, kAuthFailed},
  };
  OnBoth([&](httplib::Client& client, const std::string& via) {
    for (const auto& k : cases) {
      auto r = client.Get("/v/api/v1/sys/img/a/b.jpg" + k.query);
      ASSERT_TRUE(r) << via << " " << k.name;
      EXPECT_EQ(r->status, k.status) << via << " " << k.name;
      EXPECT_EQ(r->body, k.body) << via << " " << k.name;
    }
  });
  // Fetching images alone does not keep a token alive.
  EXPECT_EQ(Tcp().Get("/v/api/v1/login/me", {{"Authorization", token}})->body, Guid("alice"));
  ASSERT_TRUE(Eventually([&] { return ActivityRows("/v/api/v1/login/me") == 1; }));
  EXPECT_EQ(ActivityRows("/v/api/v1/sys/img/*file"), 0);
}

// The agent lists only feed debug lines: they are written at level debug
// and nothing of them at any other level.
TEST_F(FrontDoorTest, StaticResourceAgentLinesOnlyAtDebugLevel) {
  const std::string token = Login("alice");
  auto& logger = zlog::Logger::Default();
  const auto path = dir_ / "static-res.log";
  ASSERT_TRUE(logger.Open(path, {}));
  auto logText = [&] {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  struct Case {
    zlog::Level level;
    const char* agent;
    const char* line;  // the agent line written at that level; empty: none
  } cases[] = {
      {zlog::Level::Debug, "Dart/3.1 (dart:io)", "whited by dart"},
      {zlog::Level::Debug, "Mozilla/5.0 Chrome/120", "blacked by chrome"},
      {zlog::Level::Info, "Dart/3.1 (dart:io)", ""},
  };
  for (const auto& k : cases) {
    logger.SetLevel(k.level);
    const std::size_t before = logText().size();
    auto r = Tcp().Get("/v/api/v1/sys/img/a.jpg?authorization=" + token, {{"User-Agent", k.agent}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const std::string written = logText().substr(before);
    if (*k.line) {
      EXPECT_NE(written.find(k.line), std::string::npos) << written;
      EXPECT_NE(written.find("loginStatus Valid"), std::string::npos) << written;
    } else {
      EXPECT_EQ(written.find("ua: "), std::string::npos) << written;
    }
  }
  logger.SetLevel(zlog::Level::Info);
}

TEST_F(FrontDoorTest, AdministratorAndPermissionChecks) {
  const std::string admin = Login("admin"), alice = Login("alice"), bob = Login("bob");
  auto get = [&](const std::string& path, const std::string& token) {
    auto r = Tcp().Get(path, {{"Authorization", token}});
    return r ? r->body : "no answer";
  };
  // Before initialisation everybody passes, so the first set-up can happen.
  EXPECT_EQ(get("/v/api/v1/admin/x", alice), Guid("alice"));
  ASSERT_TRUE(storage::CreateMediaServer(storage::MediaServer{.Guid = "server-" + id_, .Name = "nas"}).has_value());

  struct Case {
    std::string path, user, token;
    bool admitted;
  } cases[] = {
      {"/v/api/v1/admin/x", "admin", admin, true}, {"/v/api/v1/admin/x", "alice", alice, false},
      {"/v/api/v1/admin/x", "bob", bob, false},    {"/v/api/v1/perm/x", "admin", admin, true},
      {"/v/api/v1/perm/x", "bob", bob, true},      {"/v/api/v1/perm/x", "alice", alice, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(get(k.path, k.token), k.admitted ? Guid(k.user) : kPermissionError) << k.path << " " << k.user;
    EXPECT_EQ(get(k.path, ""), kAuthFailed) << k.path;
  }
  // Initialised stays initialised: with no administrator left the check
  // stays closed rather than opening to everybody.
  ASSERT_TRUE(storage::UpdateUserProps(Guid("admin"), {{"is_admin", db::Value(std::int64_t{0})}}).has_value());
  EXPECT_EQ(get("/v/api/v1/admin/x", alice), kPermissionError);
}

TEST_F(FrontDoorTest, HandlerErrorsAndListRequests) {
  const std::string token = Login("alice");
  struct Case {
    std::string name, method, path, body, want;
  } cases[] = {
      {"business error", "GET", "/v/api/v1/err/zelk", "", R"({"msg":"Not Found","code":-6,"data":null})"},
      {"internal error hides its text", "GET", "/v/api/v1/err/plain", "",
       R"({"msg":"Internal Error","code":-4,"data":null})"},
      {"list request for the caller", "POST", "/v/api/v1/item/list/item-1",
       R"({"user_guid":"someone-else","page":0,"page_size":0})",
       R"({"msg":"","code":0,"data":{"user_guid":")" + Guid("alice") +
           R"(","item_guid":"item-1","page":1,"page_size":500}})"},
      {"undecodable list request", "POST", "/v/api/v1/item/list/item-1", "not json",
       R"({"msg":"Invalid Params","code":-1,"data":null})"},
      {"list request nesting too deep", "POST", "/v/api/v1/item/list/item-1",
       std::string(jsonx::kMaxClientDepth + 1, '[') + std::string(jsonx::kMaxClientDepth + 1, ']'),
       R"({"msg":"Invalid Params","code":-1,"data":null})"},
      {"list filter of the wrong type", "POST", "/v/api/v1/item/list/item-1", R"({"tags":{"watched":7}})",
       R"({"msg":"Invalid Params","code":-1,"data":null})"},
      {"list filter list of the wrong type", "POST", "/v/api/v1/item/list/item-1", R"({"tags":{"type":"Movie"}})",
       R"({"msg":"Invalid Params","code":-1,"data":null})"},
      {"play request for the caller", "POST", "/v/api/v1/play/info",
       R"({"user_guid":"someone-else","item_guid":"i","ts":42,"direct_link_audio_index":null,"without_stream":true})",
       R"({"msg":"","code":0,"data":{"user_guid":")" + Guid("alice") +
           R"(","item_guid":"i","ts":42,"audio_index":-1,"without_stream":true}})"},
      {"play request of the wrong shape", "POST", "/v/api/v1/play/info", R"({"ts":"soon"})",
       R"({"msg":"Invalid Params","code":-1,"data":null})"},
  };
  OnBoth([&](httplib::Client& client, const std::string& via) {
    for (const auto& k : cases) {
      httplib::Headers h{{"Authorization", token}};
      auto r = k.method == "GET" ? client.Get(k.path, h) : client.Post(k.path, h, k.body, "application/json");
      ASSERT_TRUE(r) << via << " " << k.name;
      EXPECT_EQ(r->status, 200) << via << " " << k.name;
      EXPECT_EQ(r->body, k.want) << via << " " << k.name;
    }
  });
}

// Many clients of one user at once, on both listeners: every request is
// admitted, recorded once, and the user's last access is written.
TEST_F(FrontDoorTest, ConcurrencyManyClientsOfOneUser) {
  constexpr int kClients = 8, kRequests = 20;
  std::vector<std::string> tokens;
  for (int i = 0; i < kClients; ++i) tokens.push_back(Login("alice"));
  ASSERT_TRUE(storage::UpdateUserProps(Guid("alice"), {{"last_login_time", db::Value(std::int64_t{7})}}).has_value());
  std::atomic<int> sent{0};
  const int admitted = FromManyClients(kClients, kRequests, [&](httplib::Client& client) {
    auto r = client.Get("/v/api/v1/login/me", {{"Authorization", tokens[sent++ % kClients]}});
    return r && r->body == Guid("alice");
  });
  EXPECT_EQ(admitted, kClients * kRequests);
  // Each token's requests on the route share its row, stamped with the last.
  EXPECT_TRUE(Eventually([&] { return ActivityRows("/v/api/v1/login/me") == kClients; }));
  for (const auto& token : tokens)
    EXPECT_EQ(activity::GetLastActivityLogByToken(token)->UpdateTime, clock::NowSeconds());
  lastAccess_->Flush();
  EXPECT_EQ(storage::GetUserByGuid(Guid("alice"))->LastLoginTime, clock::NowSeconds());
}

TEST_F(FrontDoorTest, LoginStatusRouteIsSignedAndLoggedIn) {
  const std::string token = Login("alice");
  const std::string path = "/v/api/v1/user/status/check";
  OnBoth([&](httplib::Client& client, const std::string& via) {
    auto r = client.Post(path, {{"authx", Authx("POST", path, "")}, {"Authorization", token}}, "", "application/json");
    ASSERT_TRUE(r) << via;
    EXPECT_EQ(r->body, kValid) << via;
    r = client.Post(path, {{"authx", Authx("POST", path, "")}}, "", "application/json");
    ASSERT_TRUE(r) << via;
    EXPECT_EQ(r->body, kAuthFailed) << via;
    r = client.Post(path, {{"Authorization", token}}, "", "application/json");
    ASSERT_TRUE(r) << via;
    EXPECT_EQ(r->body, kInvalidSign) << via;
  });
}

// The login-status route runs on the I/O thread. A token the cache does not
// know sends its request to the handler pool: with the database held and the
// only handler thread waiting on it, a known token is still answered, and
// so is the redirect of "/", by the only I/O thread.
TEST_F(FrontDoorTest, CacheMissWaitsOnThePoolNeverOnTheIoThread) {
  auto runtime = httpserver::Runtime::Create(1, 1);
  auto bound = httpserver::HttpListener::BindTcp(router_, "127.0.0.1", 0, runtime);
  ASSERT_TRUE(bound.has_value());
  std::unique_ptr<httpserver::HttpListener> listener = std::move(*bound);
  std::thread serving([&] { (void)listener->Serve(); });
  auto check = [&](const std::string& token) {
    httplib::Client client("127.0.0.1", listener->Port());
    client.set_read_timeout(20);
    return StatusCheck(client, token);
  };
  const std::string known = Login("alice");
  const std::string unknown = Login("bob");
  EXPECT_EQ(check(known), kValid);  // a miss: read on the pool, now cached

  // Every connection of the library database leased: user reads wait.
  std::vector<db::Lease> held;
  for (int i = 0; i < storage::LibraryDB().Options().maxOpen; ++i) {
    auto lease = storage::LibraryDB().Acquire();
    ASSERT_TRUE(lease.has_value());
    held.push_back(std::move(*lease));
  }
  auto waiting = std::async(std::launch::async, [&] { return check(unknown); });
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << waiting.get();
  // A route on the pool waits behind the held handler thread.
  auto pooled = std::async(std::launch::async, [&] {
    httplib::Client client("127.0.0.1", listener->Port());
    client.set_read_timeout(20);
    auto r = client.Get("/v/api/v1/login/me", {{"Authorization", known}});
    return r ? r->body : "no answer";
  });

  // Answered at all while the handler thread is held, they were answered
  // beside it.
  EXPECT_EQ(check(known), kValid);
  httplib::Client plain("127.0.0.1", listener->Port());
  plain.set_read_timeout(30);
  auto redirect = plain.Get("/");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(pooled.wait_for(0ms), std::future_status::timeout);

  held.clear();
  EXPECT_EQ(waiting.get(), kValid);
  EXPECT_EQ(pooled.get(), Guid("alice"));
  listener->Stop();
  serving.join();
}

// A token counts from the moment its login wrote it, on the cached route as
// on the others: an earlier refusal is not remembered, and a logout ends it
// at once although its user is cached.
TEST_F(FrontDoorTest, TokenIsValidFromItsLoginUntilItsLogout) {
  auto check = [&](const std::string& token) {
    auto client = Tcp();
    return StatusCheck(client, token);
  };
  const std::string token = fmt::format("{:032x}", std::hash<std::string>{}(id_ + "later"));
  EXPECT_EQ(check(token), kAuthFailed);
  ASSERT_TRUE(activity::CreateUseToken(activity::UserToken{.Token = token, .UserGuid = Guid("alice"), .Status = 1})
                  .has_value());
  EXPECT_EQ(check(token), kValid);
  EXPECT_EQ(check(token), kValid);

  ASSERT_TRUE(activity::DelUserToken(token).has_value());
  DropTokenUser(token);
  EXPECT_EQ(check(token), kAuthFailed);
}

// Many requests of one user within a minute note one last access, and the
// note never waits for its write: with the writer stuck, requests go on.
TEST_F(FrontDoorTest, ConcurrencyLastAccessIsNotedOncePerMinuteWithoutWaiting) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::int64_t>> writes;  // guarded by mu
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The writer's first write has begun: a note after it is the next write's.
  std::promise<void> writing;
  std::once_flag firstWrite;
  std::optional<LastAccessWriter> stuck;
  stuck.emplace([&](const std::string& guid, std::int64_t seconds) -> Status {
    std::call_once(firstWrite, [&] { writing.set_value(); });
    released.wait();
    std::lock_guard lock(mu);
    writes.emplace_back(guid, seconds);
    return {};
  });
  const std::string token = Login("alice");
  constexpr int kClients = 8, kRequests = 10;
  const int admitted = FromManyClients(kClients, kRequests,
                                       [&](httplib::Client& client) { return StatusCheck(client, token) == kValid; });
  EXPECT_EQ(admitted, kClients * kRequests);

  const std::int64_t first = clock::NowSeconds();
  // Tokens' uses go through the same writer, so its first write may begin
  // only after the requests: a later note before it would replace the first.
  EXPECT_EQ(writing.get_future().wait_for(10s), std::future_status::ready);
  clock_.Advance(61s);
  auto client = Tcp();
  EXPECT_NE(StatusCheck(client, token), "no answer");
  release.set_value();
  stuck->Flush();
  {
    std::lock_guard lock(mu);
    const std::vector<std::pair<std::string, std::int64_t>> want = {{Guid("alice"), first},
                                                                    {Guid("alice"), first + 61}};
    EXPECT_EQ(writes, want);
  }
  stuck.reset();
}

}  // namespace
}  // namespace zelk::web
