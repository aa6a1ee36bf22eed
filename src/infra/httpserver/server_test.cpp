/*
 * Tests the listeners from the client's side, over loopback TCP and a unix socket, with httplib
 * sending the requests. The fixture registers its routes in SetUp, before a listener exists, and
 * lends its router to each listener by reference. Running calls Serve() on a thread of its own,
 * and its destructor stops and joins that thread before the listener goes. Handlers count calls in
 * atomics of the fixture, since they run on the server's threads while the test reads from its
 * own.
 */
#include "infra/httpserver/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelk::httpserver {
namespace {

namespace fs = std::filesystem;

// A listener serving on its own thread for the life of the object.
class Running {
 public:
  // Starts the thread in the body, not in the initialiser list: served_ is declared after thread_
  // and must be initialised before the lambda can write it. The listener must not be null.
  explicit Running(std::unique_ptr<HttpListener> listener) : listener_(std::move(listener)) {
    thread_ = std::thread([this] { served_ = listener_->Serve().has_value(); });
  }
  ~Running() { Stop(); }
  void Stop() {
    // A joined thread is no longer joinable, so the destructor's call after an explicit Stop()
    // does nothing.
    if (!thread_.joinable()) return;
    listener_->Stop();
    thread_.join();
  }
  bool Served() const { return served_; }
  HttpListener& Listener() { return *listener_; }
  // Drops the listener (and whatever it owns on disk).
  void Destroy() {
    // The serving thread uses *listener_, so it must be joined before the reset. Listener() must
    // not be called afterwards.
    Stop();
    listener_.reset();
  }

 private:
  std::unique_ptr<HttpListener> listener_;
  std::thread thread_;
  std::atomic<bool> served_{false};
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Root().GET("/whole", {[](Context& ctx) { ctx.String(200, "0123456789"); }});
    router_.Root().GET("/boom", {[](Context&) -> void { throw std::runtime_error("handler failed"); }});
    router_.Root().GET(
        "/where", {[](Context& ctx) {
          ctx.String(200, ctx.From() == Listener::Unix ? "unix" : ctx.From() == Listener::Tcp ? "tcp" : "other");
        }});
    router_.Root().GET("/a/:p/b", {[](Context& ctx) { ctx.String(200, "param " + ctx.Param("p")); }});
    router_.Root().POST("/echo", {[this](Context& ctx) {
                          ++posts_;
                          auto body = ctx.Body();
                          ctx.String(body ? 200 : 413, body ? *body : body.error().Text());
                        }});
    router_.Root().POST("/ignore", {[this](Context& ctx) {
                          ++posts_;
                          ctx.String(200, "ignored");
                        }});
    // No test asks for this path outright; a hit means that the bytes of an unread body were
    // parsed as a request.
    router_.Root().GET("/smuggled", {[this](Context& ctx) {
                         ++smuggled_;
                         ctx.String(200, "smuggled");
                       }});
    router_.NoRoute({[](Context& ctx) { ctx.String(404, "no route " + ctx.Path()); }});
  }

  std::unique_ptr<HttpListener> BindLocal(int port = 0) {
    auto l = HttpListener::BindTcp(router_, "127.0.0.1", port);
    // Non-fatal, since the ASSERT macros cannot be used in a function that returns a value; after
    // a failed bind the caller gets null.
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    return l ? std::move(*l) : nullptr;
  }

  // Outlives the listeners given it, which are locals of the test bodies.
  Router router_;
  std::atomic<int> posts_{0};
  std::atomic<int> smuggled_{0};
};

TEST_F(ServerTest, AnswersComeBackWholeWhateverTheRangeHeader) {
  Running srv(BindLocal());
  httplib::Client cli("127.0.0.1", srv.Listener().Port());
  // Were the first range honoured, the answer would be 206 with "234"; the third starts past the
  // ten bytes and would draw a 416.
  for (const char* range : {"bytes=2-4", "bytes=0-999", "bytes=50-", "bytes=0-1,3-4", "bytes=5-1", "items=0-5"}) {
    SCOPED_TRACE(range);
    auto res = cli.Get("/whole", {{"Range", range}});
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "0123456789");
    EXPECT_FALSE(res->has_header("Content-Range"));
  }
  // The fallback's answer is not sliced either.
  auto res = cli.Get("/missing", {{"Range", "bytes=0-1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "no route /missing");
  // This path is registered for GET alone, so the 200 shows that HEAD is answered from the GET
  // route, without its body.
  auto head = cli.Head("/whole");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

TEST_F(ServerTest, DotDotSegmentsAreRefused) {
  Running srv(BindLocal());
  httplib::Client cli("127.0.0.1", srv.Listener().Port());
  // Segments are judged after percent-decoding, so "%2e%2e" counts as "..". The two accepted paths
  // match /a/:p/b, with "..b" and "b.." as the parameter.
  const std::pair<const char*, int> cases[] = {
      {"/a/../b", 400}, {"/a/%2e%2e/b", 400}, {"/..", 400},
      {"/a/..", 400},   {"/a/..b/b", 200},    {"/a/b../b", 200},  // ".." inside a name is a name
  };
  for (const auto& [path, status] : cases) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, status) << path;
  }
}

TEST_F(ServerTest, ThrowingHandlerGets500AndTheServerGoesOn) {
  Running srv(BindLocal());
  httplib::Client cli("127.0.0.1", srv.Listener().Port());
  // The good request after each throw shows that the failure ended with its own answer.
  for (int i = 0; i < 3; ++i) {
    auto res = cli.Get("/boom");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    auto ok = cli.Get("/where");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "tcp");
  }
}

TEST_F(ServerTest, SecondBindOnTheSamePortFails) {
  auto first = BindLocal();
  ASSERT_TRUE(first);
  const int port = first->Port();
  ASSERT_GT(port, 0);
  auto second = HttpListener::BindTcp(router_, "127.0.0.1", port);
  EXPECT_FALSE(second);
  Running srv(std::move(first));
  auto third = HttpListener::BindTcp(router_, "127.0.0.1", port);  // also while serving
  EXPECT_FALSE(third);
}

TEST_F(ServerTest, DestroyedListenerFreesItsPortEvenIfItNeverServed) {
  auto first = BindLocal();
  ASSERT_TRUE(first);
  const int port = first->Port();
  // Neither Serve() nor Stop() has run, so the destructor alone has to release the port.
  first.reset();
  auto again = HttpListener::BindTcp(router_, "127.0.0.1", port);
  ASSERT_TRUE(again) << again.error().Text();

  // And once it served and stopped.
  {
    Running srv(std::move(*again));
    httplib::Client cli("127.0.0.1", port);
    // The closing brace below stops, joins and destroys the listener, so the last bind finds the
    // port given up after real use.
    ASSERT_TRUE(cli.Get("/where"));
  }
  EXPECT_TRUE(HttpListener::BindTcp(router_, "127.0.0.1", port));
}

TEST_F(ServerTest, StopBeforeServeMakesServeReturnAtOnce) {
  auto l = BindLocal();
  ASSERT_TRUE(l);
  // The stop has to be remembered, or the next line would block for good. Running depends on this
  // too when it is destroyed before its thread has reached Serve().
  l->Stop();
  EXPECT_TRUE(l->Serve());
}

TEST_F(ServerTest, UnixSocketHasTheAskedModeAndIsRemovedWithTheListener) {
  const fs::path dir = fs::temp_directory_path() / ("server_test." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "zelk_media.sock").string();
  std::ofstream(path) << "stale";  // an old file there is replaced
  auto l = HttpListener::BindUnix(router_, path, 0666);
  ASSERT_TRUE(l) << l.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask strips the file type and keeps the permission bits. A mode cut by a umask of 022
  // would read 0644 here.
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  Running srv(std::move(*l));
  httplib::Client cli(path);
  cli.set_address_family(AF_UNIX);
  auto res = cli.Get("/where");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "unix");
  auto post = cli.Post("/echo", "over unix", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "over unix");

  srv.Destroy();
  EXPECT_FALSE(fs::exists(path));
  fs::remove_all(dir);
}

TEST_F(ServerTest, PostBodiesAndKeepAliveAfterAnUnreadBody) {
  Running srv(BindLocal());
  httplib::Client cli("127.0.0.1", srv.Listener().Port());
  // The requests below share one connection, so bytes left over from one body would sit in front
  // of the next request.
  cli.set_keep_alive(true);

  auto echo = cli.Post("/echo", std::string(100000, 'b'), "application/octet-stream");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(echo->body.size(), 100000u);

  // An unread body that looks like a request must not be taken for one.
  const std::string smuggle = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  auto ignored = cli.Post("/ignore", smuggle, "text/plain");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->body, "ignored");
  auto next = cli.Get("/where");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "tcp");
  // A body sent to a path no route takes is drained as well.
  auto unrouted = cli.Post("/nowhere", smuggle, "text/plain");
  ASSERT_TRUE(unrouted);
  EXPECT_EQ(unrouted->status, 404);
  auto after = cli.Get("/a/x/b");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "param x");
  EXPECT_EQ(smuggled_.load(), 0);
  // /echo and /ignore counted one each; the post to /nowhere reached neither.
  EXPECT_EQ(posts_.load(), 2);
  cli.stop();
}

std::string ThreadName() {
  // Linux thread names take at most 16 bytes with the NUL, so the buffer has room to spare.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(ServerTest, ChainsRunWhereTheirRouteSays) {
  Handler where = [](Context& ctx) { ctx.String(200, ThreadName()); };
  Group inlineGroup = router_.Root().Sub("/in");
  inlineGroup.SetRuns(Runs::Inline);
  inlineGroup.GET("/here", {where});
  inlineGroup.POST("/here", {where});
  inlineGroup.Handle("GET", "/pool", {where}, {.bodyLimit = 0, .runs = Runs::OnPool});
  // A chain that finds it would wait asks for the pool: it runs again there
  // from the start, and what its first run answered is dropped.
  inlineGroup.GET("/asks", {[](Context& ctx) { ctx.Response().AddHeader("X-Run", ThreadName()); },
                            [](Context& ctx) {
                              // True on the I/O thread, where the chain must return so that it can
                              // start over; false on the pool, where it goes on to answer.
                              if (ctx.RunOnPool()) return;
                              const auto& h = ctx.Response().headers;
                              // The first handler adds X-Run in both runs. As the first run's
                              // answer is dropped, the count is 1 and the value names the pool
                              // thread; a kept answer would make it 2.
                              ctx.String(200, ThreadName() + " after " + std::to_string(h.count("X-Run")) + " " +
                                                  ctx.Response().Header("X-Run"));
                            }});
  router_.Root().GET("/default", {where});
  Running srv(BindLocal());
  httplib::Client cli("127.0.0.1", srv.Listener().Port());
  struct Case {
    const char* name;
    std::function<httplib::Result()> send;
    const char* thread;
  } cases[] = {
      {"inline group", [&] { return cli.Get("/in/here"); }, "http-io"},
      {"inline with a small body read before", [&] { return cli.Post("/in/here", "x", "text/plain"); }, "http-io"},
      // A body still in the connection may make the chain wait on the client.
      {"inline with a streamed body",
       [&] { return cli.Post("/in/here", std::string(200000, 'b'), "application/octet-stream"); }, "http-handler"},
      {"route overrides its group", [&] { return cli.Get("/in/pool"); }, "http-handler"},
      {"inline chain that asks for the pool", [&] { return cli.Get("/in/asks"); }, "http-handler after 1 http-handler"},
      {"default", [&] { return cli.Get("/default"); }, "http-handler"},
  };
  for (const auto& c : cases) {
    auto res = c.send();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->body, c.thread) << c.name;
  }
}

TEST_F(ServerTest, ConcurrencyManyClientsAtOnce) {
  Running srv(BindLocal());
  const int port = srv.Listener().Port();
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(c % 2 == 0);
      for (int i = 0; i < 20; ++i) {
        // The handler throws for i = 0, 5, 10 and 15, so each client expects 4 answers of 500 and
        // 16 of 200. A failed exchange leaves res empty and is not counted.
        auto res = i % 5 == 0 ? cli.Get("/boom") : cli.Post("/echo", std::to_string(i), "text/plain");
        if (res && res->status == (i % 5 == 0 ? 500 : 200)) ++ok;
      }
      cli.stop();
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 8 * 20);
  // Joins the serving thread, so that Served() then tells whether Serve() ended without an error.
  srv.Stop();
  EXPECT_TRUE(srv.Served());
}

}  // namespace
}  // namespace zelk::httpserver
