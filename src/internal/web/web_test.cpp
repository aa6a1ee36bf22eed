// The application API's front as a client sees it, over a real listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>

#include "common/bizerror/bizerror.h"
#include "infra/httpserver/file_body.h"
#include "infra/httpserver/server.h"
#include "internal/handler/middleware.h"
#include "internal/handler/useragent.h"
#include "internal/web/route.h"
#include "internal/web/static_files.h"
#include "support/rawsocket.h"
#include "support/tempdir.h"

namespace zelk::web {
namespace {

// The login check, its token store and the request helpers that these routes use.
using namespace zelk::handler;
using httpserver::ByteRange;
using httpserver::ParseRange;
using httpserver::RangeOutcome;

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WriteFile;

// Each test gets its own temporary root, router and listener, so files and links that one test
// adds cannot reach another. The fixture's two routes go on the group that RegisterBaseRoutes
// returns, which clients reach under /v: /api/v1/token is requested as /v/api/v1/token.
class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(root.Path() / "static/index.html", "<html>index</html>");
    WriteFile(root.Path() / "static/assets/app.js", "0123456789");
    // Lies beside the static folder, not in it. The escape tests look for this text in what comes
    // back.
    WriteFile(root.Path() / "secret.txt", "do not serve");
    httpserver::Group v = RegisterBaseRoutes(router, root.Path().string());
    // The path picks the type that is thrown, one for each way RecoveryAnswersTheKitEnvelope
    // expects a failure to be turned into an answer.
    v.GET("/api/v1/throw/:kind", {[](httpserver::Context& c) {
            const std::string kind = c.Param("kind");
            if (kind == "text") throw std::string("plain text failure");
            if (kind == "biz") throw bizerror::BizError{-5001, "media service said no"};
            if (kind == "status") throw std::runtime_error("404");
            if (kind == "error") throw std::runtime_error("disk on fire");
            // Reached by a kind not named above, such as "other". An int derives from no exception
            // class, so catching std::exception alone would miss it.
            throw 42;
          }});
    v.GET("/api/v1/token", {[](httpserver::Context& c) { c.String(200, getToken(c)); }});
    // Port 0 lets the system pick a free port. Binding comes before the thread starts, so Client
    // can already ask the listener for the number.
    auto bound = httpserver::HttpListener::BindTcp(router, "127.0.0.1", 0);
    ASSERT_TRUE(bound.has_value());
    listener = std::move(*bound);
    serving = std::thread([this] { (void)listener->Serve(); });
  }
  void TearDown() override {
    // Stop has to come before join, because the thread ends only once Serve returns. A std::thread
    // destroyed while still joinable terminates the process.
    listener->Stop();
    serving.join();
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", listener->Port()); }

  // Members are destroyed in reverse order: the listener goes before the router it was bound with,
  // and the folder goes last.
  TempDir root;
  httpserver::Router router;
  std::unique_ptr<httpserver::HttpListener> listener;
  std::thread serving;
};

TEST_F(FrontTest, RedirectFallbackAndPreflight) {
  auto c = Client();
  // The client does not follow redirects unless told to, so the 301 itself is seen here.
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->get_header_value("Location"), "/v");

  // An unknown page path gets the index with 200, not a 404; no-cache makes a browser check the
  // page again before reusing it.
  r = c.Get("/v/nothing-here");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<html>index</html>");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");

  // Unknown API paths must not fall through to the index page. The second path extends a
  // registered route by one segment, so matching a prefix is not enough.
  for (const char* path : {"/v/api/v9/x", "/v/api/v1/token/extra"}) {
    r = c.Post(path, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501) << path;
    EXPECT_EQ(r->body, R"({"message":"Not Implemented, please update."})");
  }

  // The preflight is complete in itself: 204 and no body. The allowed and exposed header lists are
  // checked only for being there, not for their text.
  r = c.Options("/v/api/v1/item/list");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Credentials"), "true");
  EXPECT_TRUE(r->has_header("Access-Control-Allow-Headers"));
  EXPECT_TRUE(r->has_header("Access-Control-Expose-Headers"));
}

TEST_F(FrontTest, StaticFoldersServeRangesAndStayInside) {
  auto c = Client();
  // Each digit equals its own offset in the ten-byte file, so a body shows which bytes were sent.
  // "-3" means the last three, 10 - 3 = 7, hence 7-9. An end of 100 is cut to 9, while a start of
  // 10 lies past the last byte and gives 416. Several ranges or another unit than bytes get the
  // whole file.
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"", 200, "0123456789", ""},
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
  };
  for (const auto& k : cases) {
    httplib::Headers headers;
    // The first row sends no Range header at all, which is not the same as sending an empty one.
    if (!k.range.empty()) headers.emplace("Range", k.range);
    auto r = c.Get("/v/assets/app.js", headers);
    ASSERT_TRUE(r) << k.range;
    EXPECT_EQ(r->status, k.status) << k.range;
    EXPECT_EQ(r->body, k.body) << k.range;
    // An absent header reads as an empty string, so the rows with status 200 also check that no
    // range is announced.
    EXPECT_EQ(r->get_header_value("Content-Range"), k.contentRange) << k.range;
  }
  // HEAD has to report the size a GET would send, though no body follows.
  auto head = c.Head("/v/assets/app.js");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "10");

  // Missing files get the fallback; escapes never reach the file outside.
  for (const char* path :
       {"/v/assets/missing.js", "/v/assets/%2e%2e/%2e%2e/secret.txt", "/v/static/..%2F..%2Fsecret.txt"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    // Only the content counts here. Decoded, %2e%2e is "..", so two of them after static/assets
    // would lead to root/secret.txt.
    EXPECT_THAT(r->body, ::testing::Not(HasSubstr("do not serve"))) << path;
  }
}

// Only what resolves inside its folder is served: links placed inside that
// lead out (to a file, a folder, relatively) get the fallback as if absent.
TEST_F(FrontTest, SymbolicLinksOutOfAStaticFolderAreNotFollowed) {
  const fs::path assets = root.Path() / "static/assets";
  WriteFile(root.Path() / "static/assets/real/inside.js", "inside");
  fs::create_symlink(root.Path() / "secret.txt", assets / "file-link.js");
  // Here the link is a folder in the middle of the requested path and the last part is an ordinary
  // file, so looking only at the last part would not notice it.
  fs::create_symlink(root.Path(), assets / "folder-link");
  // A relative target counts from the link's own folder: static/assets/../../secret.txt is
  // root/secret.txt.
  fs::create_symlink("../../secret.txt", assets / "relative-link.js");
  // The counterexample: this link stays inside and must be served, so refusing every link would
  // fail the test.
  fs::create_symlink("real/inside.js", assets / "inside-link.js");
  // A link to itself never resolves, and the system gives up with an error.
  fs::create_symlink(assets / "loop", assets / "loop");
  // Opening a FIFO for reading normally blocks until a writer comes, so this case also shows that
  // the request returns at all.
  ASSERT_EQ(::mkfifo((assets / "fifo.js").c_str(), 0600), 0);
  auto c = Client();
  for (const char* path : {"/v/assets/file-link.js", "/v/assets/folder-link/secret.txt", "/v/assets/relative-link.js",
                           "/v/assets/loop", "/v/assets/fifo.js"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, "<html>index</html>") << path;
  }
  auto r = c.Get("/v/assets/inside-link.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "inside");
}

// A file that is there but cannot be opened is a server failure, never the
// fallback's "not found": a socket placed in the folder, and any file once
// the process is out of descriptors.
TEST_F(FrontTest, FileThatCannotBeOpenedIs500) {
  const fs::path socketPath = root.Path() / "static/assets/socket.js";
  const int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bound, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a short fixed array. The strict comparison leaves room for the terminating zero
  // that strcpy writes.
  ASSERT_LT(socketPath.native().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socketPath.c_str());
  // Binding creates the socket's entry in the folder. It is found there like a file, but open
  // fails on it.
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Connected while descriptors are still free: accepting needs one in this same process. The
  // requests below all reuse this connection.
  testsupport::RawSocket s = testsupport::RawSocket::Tcp(listener->Port());
  ASSERT_TRUE(s.Connected());
  // Also the first pass through the failure path, so the one below, taken
  // with no descriptor free, meets nothing built for the first time: the
  // sanitizers' type checks probe memory through a pipe.
  ASSERT_TRUE(s.Send("GET /v/assets/socket.js HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string onSocket = s.Read(4096, 500ms);
  ::close(bound);
  EXPECT_TRUE(onSocket.starts_with("HTTP/1.1 500")) << onSocket;
  EXPECT_EQ(onSocket.find("index"), std::string::npos) << onSocket;
  // Shows that the connection survives the 500 and that app.js can be served on it, so the later
  // failure of the same request comes from the lowered limit.
  ASSERT_TRUE(s.Send("GET /v/assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(s.Read(4096, 500ms).find("0123456789"), std::string::npos);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // dup returns the lowest free number, and closing it frees it again. If 0 to 11 are taken it
  // returns 12; a limit of 12 allows only numbers below 12, so the next open fails.
  const int lowest = ::dup(0);
  ::close(lowest);
  rlimit tight = saved;
  // Only the soft limit is lowered; the hard one stays, so the process may raise it back without
  // privileges.
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // No fatal check may stand between lowering the limit and restoring it: leaving early would keep
  // the rest of the test process short of descriptors. The answer is therefore stored and judged
  // afterwards.
  s.Send("GET /v/assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = s.Read(4096, 500ms);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
  EXPECT_EQ(answer.find("index"), std::string::npos) << answer;
}

// A listener that cannot be set up says why, in the specified words.
TEST(ServeFailures, PrintTheRealCause) {
  httpserver::Engine engine;
  ServeOptions options;
  // The system picks the TCP port, so the one thing bound to fail is the socket path, whose folder
  // does not exist.
  options.port = 0;
  options.unixPath = "/nonexistent-folder-of-zelk/zelk_media.sock";
  ::testing::internal::CaptureStdout();
  Listeners listeners;
  EXPECT_EQ(Serve(engine, options, listeners), 2);
  // The words "address already in use" are part of the expected text even for a missing folder;
  // the system's message after the comma names the actual cause.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("listen unix /nonexistent-folder-of-zelk/zelk_media.sock bind: address already in use, "
                        "No such file or directory"));
}

// The owner stops serving through the listeners it keeps: whether the stop
// comes while Serve serves or before it bound anything, Serve ends normally
// and a request is no longer answered.
TEST(ServeListeners, TheOwnersStopEndsServing) {
  for (const bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "stopped before serving" : "stopped while serving");
    TempDir root;
    httpserver::Engine engine;
    engine.router.Add("GET", "/ping", {[](httpserver::Context& c) { c.String(200, "pong"); }});
    Listeners listeners;
    // Nothing is bound yet, so the listeners have to remember this stop until Serve is called with
    // them.
    if (stopFirst) listeners.Stop();
    // Carries the port from the serving thread to this one. The get below blocks until the port is
    // reported, so Serve must report it even when the stop came first.
    std::promise<int> bound;
    ServeOptions options;
    options.port = 0;
    options.host = "127.0.0.1";
    options.unixPath = (root.Path() / "zelk_media.sock").string();
    options.onTcpBound = [&](int port) { bound.set_value(port); };
    // The async policy is needed: a deferred call would not start until served.get(), and the wait
    // for the port would never end.
    auto served = std::async(std::launch::async, [&] { return Serve(engine, options, listeners); });
    const int port = bound.get_future().get();
    if (!stopFirst) {
      httplib::Client client("127.0.0.1", port);
      auto answer = client.Get("/ping");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, "pong");
      listeners.Stop();
    }
    // Waits for Serve to return; 0 is its normal end. Only after that is it certain that a new
    // connection must fail.
    EXPECT_EQ(served.get(), 0);
    httplib::Client late("127.0.0.1", port);
    EXPECT_FALSE(late.Get("/ping"));
  }
}

TEST_F(FrontTest, RecoveryAnswersTheKitEnvelope) {
  auto c = Client();
  // The HTTP status stays 200 and the code in the body carries the failure. A thrown string and a
  // BizError show their own text, "404" is read as a status number, and "disk on fire" is replaced
  // by a general message.
  struct Case {
    std::string kind;
    std::string body;
  } cases[] = {
      {"text", R"({"code":1001,"msg":"plain text failure","data":null})"},
      {"biz", R"({"code":-5001,"msg":"media service said no","data":null})"},
      {"status", R"({"code":404,"msg":"Not Found","data":null})"},
      {"error", R"({"code":1001,"msg":"System busy, please retry later.","data":null})"},
      {"other", R"({"code":1001,"msg":"System busy, please retry later.","data":null})"},
  };
  for (const auto& k : cases) {
    auto r = c.Get("/v/api/v1/throw/" + k.kind);
    ASSERT_TRUE(r) << k.kind;
    EXPECT_EQ(r->status, 200) << k.kind;
    EXPECT_EQ(r->body, k.body) << k.kind;
    // A browser on another origin could not read the error body without this header, so recovered
    // answers need it too.
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*") << k.kind;
  }
  // The server keeps serving.
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
}

TEST_F(FrontTest, TokenSourcesInOrder) {
  auto c = Client();
  // Each row drops the source that won before: the header beats query and cookie, then the query
  // beats the cookie, then the cookie is found behind another one, and with no source the token is
  // empty.
  struct Case {
    httplib::Headers headers;
    std::string query;
    std::string want;
  } cases[] = {
      {{{"Authorization", "H"}, {"Cookie", "Zelk-MC-token=C"}}, "?authorization=Q", "H"},
      {{{"Cookie", "a=b; Zelk-MC-token=C"}}, "?authorization=Q", "Q"},
      {{{"Cookie", "a=b; Zelk-MC-token=C"}}, "", "C"},
      {{}, "", ""},
  };
  for (const auto& k : cases) {
    auto r = c.Get("/v/api/v1/token" + k.query, k.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, k.want);
  }
}

TEST(RangeHeader, Table) {
  // A suffix longer than the file means all of it: "-20" of 10 bytes is 0 to 9. "-0" asks for
  // nothing and cannot be satisfied, nor can any start in an empty file. A reversed or non-numeric
  // range is ignored and the whole file applies.
  struct Case {
    std::string header;
    std::uint64_t size;
    RangeOutcome outcome;
    std::uint64_t first, last;
  } cases[] = {
      {"bytes=0-0", 10, RangeOutcome::Partial, 0, 0},      {"bytes=-20", 10, RangeOutcome::Partial, 0, 9},
      {"bytes=-0", 10, RangeOutcome::Unsatisfiable, 0, 0}, {"bytes=9-", 10, RangeOutcome::Partial, 9, 9},
      {"bytes=5-2", 10, RangeOutcome::Whole, 0, 0},        {"bytes=a-b", 10, RangeOutcome::Whole, 0, 0},
      {"bytes=0-", 0, RangeOutcome::Unsatisfiable, 0, 0},
  };
  for (const auto& k : cases) {
    ByteRange r;
    EXPECT_EQ(ParseRange(k.header, k.size, r), k.outcome) << k.header;
    // Offsets are compared only for Partial; the zeros in the other rows are fillers.
    if (k.outcome == RangeOutcome::Partial) {
      EXPECT_EQ(r.first, k.first) << k.header;
      EXPECT_EQ(r.last, k.last) << k.header;
    }
  }
}

TEST(UserAgentList, MergesTheFileIntoTheDefaults) {
  TempDir root;
  UserAgentLists agents;
  agents.MergeWhiteList(root.Path().string());  // no file: defaults stay
  EXPECT_EQ(agents.White().size(), 7u);
  WriteFile(root.Path() / "ua.json", R"(["  MyPlayer ", "", "dart", "OtherApp"])");
  agents.MergeWhiteList(root.Path().string());
  const auto& list = agents.White();
  // Seven defaults and two new names make nine: entries are trimmed and lowercased, and neither
  // the empty one nor "dart" adds to the list.
  EXPECT_EQ(list.size(), 9u);
  EXPECT_NE(std::find(list.begin(), list.end(), "myplayer"), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), "otherapp"), list.end());
  // Valid JSON of the wrong shape must leave the merged list as it was, not reset it to the
  // defaults.
  WriteFile(root.Path() / "ua.json", R"({"not": "a list"})");
  agents.MergeWhiteList(root.Path().string());
  EXPECT_EQ(agents.White().size(), 9u);
}

}  // namespace
}  // namespace zelk::web
