#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "infra/httpserver/server.h"
#include "internal/pkg/mediasrv/mediasrv.h"
#include "internal/pkg/mediasrv/standin_fixture.h"
#include "internal/pkg/mediasrv/upstream.h"
#include "support/eventually.h"

namespace zelk::mediasrv {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The three handlers on a real listener, in front of the stand-in.
class StreamingTest : public StandinTest {
 protected:
  // The base fixture comes first, since the handlers need its endpoint and relay. Routes are
  // registered before the serving thread starts, so the router does not change under running
  // requests. Port 0 lets the system pick a free port, which Client() then asks the listener for.
  void SetUp() override {
    StandinTest::SetUp();
    router_.Root().GET("/v/media/*path", {ProxyStream});
    router_.Root().POST("/v/media/*path", {ProxyStream});  // the handler itself refuses other methods
    // Play link and range come from request headers and the file from the query, so a test can set
    // every argument of Download with a plain GET.
    router_.Root().GET("/download", {[](httpserver::Context& c) {
                         Download(c.Header("Play-Link"), c.Query("file"), c.Header("Range"), c);
                       }});
    // The lambda captures the fixture and reads proxyAccess_ at each request, which is why a test
    // can still assign it after SetUp has registered the route.
    router_.Root().POST("/v/api/v1/media/p", {[this](httpserver::Context& c) { Proxy(c, proxyAccess_); }});
    router_.Root().GET("/quick", {[](httpserver::Context& c) { c.String(200, "quick"); }});
    auto l = httpserver::HttpListener::BindTcp(router_, "127.0.0.1", 0);
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    serving_ = std::thread([this] { (void)listener_->Serve(); });
  }
  // Stopping makes Serve return, so the join can finish. The base TearDown resets the relay and
  // therefore has to come last, once the listener no longer serves.
  void TearDown() override {
    listener_->Stop();
    serving_.join();
    StandinTest::TearDown();
  }
  // Gives a new client, and so a new connection, per call. The 10 s read time-out turns a hung
  // handler into a failed request instead of a stalled run.
  httplib::Client Client() {
    httplib::Client cli("127.0.0.1", listener_->Port());
    cli.set_read_timeout(10, 0);
    return cli;
  }
  // The journal grows through a test, so callers that run several streams compare its size with an
  // earlier count.
  std::vector<json> StreamEnds() const { return standin_->JournalWhere("event", "stream-end"); }

  httpserver::Router router_;
  // What the pass-through lets callers do; set before a test's first request.
  ProxyAccess proxyAccess_;
  std::unique_ptr<httpserver::HttpListener> listener_;
  std::thread serving_;
};

// Runs the same checks over the Unix socket and over the TCP stream URL, since the relay must
// treat headers alike on both.
TEST_F(StreamingTest, RelayPassesPlaylistWithoutClientCredentials) {
  for (bool url : {false, true}) {
    UseStreamUrl(url);
    auto cli = Client();
    auto res = cli.Get("/v/media/abc/index.m3u8",
                       {{"User-Agent", "player"}, {"Authorization", "tok"}, {"Cookie", "Zelk-MC-token=t"}});
    ASSERT_TRUE(res) << url;
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body.starts_with("#EXTM3U"));
    EXPECT_EQ(res->get_header_value("X-Media-Test"), "1");
    // Guards against the relay adding a content type of its own beside the one from the service.
    EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u);
    auto seen = Requests().back();
    EXPECT_EQ(seen["path"], "/media/abc/index.m3u8");
    EXPECT_EQ(seen["listener"], url ? "tcp" : "unix");
    EXPECT_EQ(seen["headers"].value("User-Agent", ""), "player");
    EXPECT_EQ(seen["headers"].value("X-Forwarded-For", ""), "127.0.0.1");
    EXPECT_FALSE(seen["headers"].contains("Authorization"));
    EXPECT_FALSE(seen["headers"].contains("Cookie"));
    auto head = cli.Head("/v/media/abc/seg0.ts");
    ASSERT_TRUE(head);
    // A HEAD answer has no body, so the length must come from the service's own header; 18800 is
    // the size of a whole segment.
    EXPECT_EQ(head->get_header_value("Content-Length"), "18800");
    EXPECT_EQ(Requests().back()["method"], "HEAD");
  }
}

// The paths hide their escapes in percent encoding: %2F is a slash, %2e a dot and %5c a backslash.
// Decoded, the first is "a/../b.ts", so a check of the raw text alone would miss it.
TEST_F(StreamingTest, RelayRefusesEscapesAndReportsAnUnreachableService) {
  auto cli = Client();
  for (const char* path : {"/v/media/a%2F..%2Fb.ts", "/v/media/a/%2e%2e/b.ts", "/v/media/a%5cb.ts"}) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 400) << path;
  }
  EXPECT_EQ(Client().Post("/v/media/a.ts", "", "text/plain")->status, 405);
  // Nothing listens on this socket path, so the connection itself fails and the relay has to
  // answer 502 on its own.
  UseStreamUrl(false, standin_->Root() + "/nobody.sock");
  auto res = Client().Get("/v/media/a/seg0.ts");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
}

// Covers a plain and a chunked answer of 4 pieces of 1000 bytes. The three gaps of 0.4 s between
// them add up to the 1.2 s the transfer must last at least.
TEST_F(StreamingTest, RelayStreamsBeforeTheServiceFinishes) {
  for (const char* mode : {"", "&chunked=1"}) {
    auto cli = Client();
    const auto start = Clock::now();
    const std::size_t endedBefore = StreamEnds().size();
    // Whether the service had finished the stream when its first bytes came.
    std::optional<bool> finishedAtFirst;
    std::size_t bytes = 0;
    auto res = cli.Get(std::string("/v/media/stream.ts?chunks=4&size=1000&interval=0.4") + mode,
                       [&](const char*, std::size_t n) {
                         // Sampled at the first bytes alone. If no bytes came, the optional would
                         // stay empty and the comparison with false below would fail as well.
                         if (bytes == 0) finishedAtFirst = StreamEnds().size() > endedBefore;
                         bytes += n;
                         return true;
                       });
    ASSERT_TRUE(res) << mode;
    EXPECT_EQ(bytes, 4000u) << mode;
    EXPECT_EQ(finishedAtFirst, false) << mode;
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1200)) << mode;
    // The service notes a stream's end only after its last bytes went out:
    // the next request counts from this one's own end.
    ASSERT_TRUE(testsupport::Eventually([&] { return StreamEnds().size() > endedBefore; })) << mode;
  }
}

// The whole stream would be 400 pieces of 4096 bytes, about 20 s at 0.05 s each. The client leaves
// after 8192 bytes, so an end noted within 5 s can only come from the relay dropping the upstream.
TEST_F(StreamingTest, ClientThatLeavesStopsTheUpstream) {
  auto cli = Client();
  std::size_t bytes = 0;
  auto res = cli.Get("/v/media/stream.ts?chunks=400&size=4096&interval=0.05", [&](const char*, std::size_t n) {
    bytes += n;
    // Returning false makes httplib cancel the request, which is why the result is expected to be
    // an error.
    return bytes < 8192;  // then hang up
  });
  EXPECT_FALSE(res);
  const bool stopped = testsupport::Eventually([&] { return !StreamEnds().empty(); }, std::chrono::seconds(5));
  ASSERT_TRUE(stopped) << "the upstream kept sending after the client left";
  EXPECT_FALSE(StreamEnds().back()["complete"].get<bool>());
  EXPECT_LT(StreamEnds().back()["sent"].get<int>(), 400 * 4096);
}

// Linux lists one directory per thread of the process here, so this counts all threads, those of
// the tests included.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(StreamingTest, ConcurrencySlowRelaysHoldNoHandlerThreads) {
  // Far more slow streams than the listener has handler threads (4). The
  // streams last 30 s, far longer than the test needs them, and their
  // clients hang up once it is done: a request answered while they are all
  // still relayed was answered beside them, however slow the machine is.
  constexpr int kClients = 24, kHandlerThreads = 4;
  // Relays left over from an earlier test would count towards the numbers below, so the test
  // starts from zero. The thread baseline is taken after that and before the clients start.
  ASSERT_TRUE(testsupport::Eventually([] { return RelaysInFlight() == 0; }, std::chrono::seconds(5)));
  const std::size_t before = ThreadCount();
  std::atomic<bool> hangUp{false};
  std::atomic<int> receiving{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      bool counted = false;
      (void)Client().Get("/v/media/stream.ts?chunks=60&size=1000&interval=0.5", [&](const char*, std::size_t) {
        // The flag belongs to one client, so receiving counts clients that got bytes, not pieces
        // of data.
        if (!counted) {
          counted = true;
          ++receiving;
        }
        return !hangUp.load();
      });
    });
  }
  const bool many =
      testsupport::Eventually([] { return RelaysInFlight() >= 3 * kHandlerThreads; }, std::chrono::seconds(25));
  // No handler thread waits on them: a request for the pool is answered
  // while they are still being relayed.
  auto quick = Client().Get("/quick");
  // Read straight after the quick answer: if at least 12 relays, three times the 4 handler
  // threads, are still running, that answer did not have to wait for them.
  const std::size_t relayedBeside = RelaysInFlight();
  // The clients' own threads and at most the one relay thread came.
  const std::size_t during = ThreadCount();
  const bool allReceiving =
      testsupport::Eventually([&] { return receiving.load() == kClients; }, std::chrono::seconds(25));
  // Must be set before the joins, or they would last until the streams end. The expectations come
  // after the joins because a failing ASSERT returns at once, and destroying a thread that is
  // still joinable ends the process.
  hangUp = true;
  for (auto& t : clients) t.join();
  EXPECT_TRUE(many) << RelaysInFlight() << " relays in flight";
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "quick");
  EXPECT_GE(relayedBeside, 3u * kHandlerThreads);
  // Allows the baseline, 24 client threads and one relay thread; a thread per relay would go well
  // past that.
  EXPECT_LE(during, before + kClients + 1);
  EXPECT_TRUE(allReceiving) << receiving.load() << " of " << kClients << " clients received bytes";
  EXPECT_TRUE(testsupport::Eventually([] { return RelaysInFlight() == 0; }, std::chrono::seconds(10)));
}

TEST_F(StreamingTest, ClientThatLeavesBeforeTheServiceAnswersCutsTheExchange) {
  standin_->SetFaults({{"mediasrv.relay", {{"delay_s", 60}}}});
  auto cli = Client();
  // The arguments are seconds and microseconds, so the client gives up after 0.3 s, while the
  // service is held back for 60 s.
  cli.set_read_timeout(0, 300000);
  const auto start = Clock::now();
  EXPECT_FALSE(cli.Get("/v/media/abc/seg0.ts"));
  // Closes the connection, which is what tells the server side that the client has gone.
  cli.stop();
  EXPECT_TRUE(testsupport::Eventually([] { return RelaysInFlight() == 0; }, std::chrono::seconds(30)));
  // Long before the service would have answered.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "the exchange waited for the service";
}

TEST_F(StreamingTest, DownloadRelaysRangesAndLastHeaderValues) {
  auto cli = Client();
  auto res = cli.Get("/download?file=/nonexistent.mkv",
                     {{"Play-Link", "/media/x/index.m3u8"}, {"Range", "bytes=10-19"}, {"Authorization", "tok"}});
  ASSERT_TRUE(res);
  // Ranges include both ends, so 10-19 is 10 bytes out of 100000.
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 10-19/100000");
  EXPECT_EQ(res->get_header_value_count("X-Dup"), 1u);
  EXPECT_EQ(res->get_header_value("X-Dup"), "last");
  EXPECT_EQ(res->body.size(), 10u);
  const auto seen = Commands().back();
  EXPECT_EQ(seen["req"], "media.download");
  EXPECT_FALSE(seen["headers"].contains("Authorization"));
  EXPECT_FALSE(seen["headers"].contains("Content-Type"));
  // The journal keeps the command's body as text, so it needs a parse of its own.
  const auto body = json::parse(seen["body"].get<std::string>());
  EXPECT_EQ(body["range"], "bytes=10-19");
  EXPECT_EQ(body["playLink"], "/media/x/index.m3u8");

  UseStreamUrl(false, standin_->Root() + "/nobody.sock");
  auto down = Client().Get("/download?file=/f");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200);
  // Unlike the stream relay with its 502, a download reports an unreachable service as status 200
  // with an error code in a JSON body.
  EXPECT_EQ(json::parse(down->body)["code"], -4);
}

// The base URL's path and query both survive: "/gateway/" is joined to "media/..." without a
// double slash, "/v" is dropped, and "site=nas" goes before the client's "t=5".
TEST_F(StreamingTest, RelayKeepsThePathAndQueryOfStreamUrl) {
  UseEndpoint({.streamSocket = SocketPath(),
               .streamUrl = "http://127.0.0.1:" + std::to_string(TcpPort()) + "/gateway/?site=nas"});
  auto res = Client().Get("/v/media/abc/index.m3u8?t=5");
  ASSERT_TRUE(res);
  // The stand-in serves "/media/..." only: the prefixed path is its 404, passed on.
  EXPECT_EQ(res->status, 404);
  const auto seen = Requests().back();
  EXPECT_EQ(seen["listener"], "tcp");
  EXPECT_EQ(seen["path"], "/gateway/media/abc/index.m3u8");
  EXPECT_EQ(seen["query"], "site=nas&t=5");
}

// Each request comes from a new client, so a shared connection number in the journal shows that
// the relay itself keeps its upstream connection open.
TEST_F(StreamingTest, RelayedRequestsReuseOneConnection) {
  UseStreamUrl(true);
  for (int i = 0; i < 3; ++i) {
    auto res = Client().Get("/v/media/abc/seg" + std::to_string(i) + ".ts");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), 18800u);
  }
  const auto seen = Requests();
  // Has to stop the test here, since the indexes below subtract from an unsigned size and would
  // wrap around.
  ASSERT_GE(seen.size(), 3u);
  const auto conn = seen[seen.size() - 3]["conn"];
  for (std::size_t i = seen.size() - 2; i < seen.size(); ++i) EXPECT_EQ(seen[i]["conn"], conn) << i;
}

TEST_F(StreamingTest, ADownloadThatFailsMidwayCutsTheClientsAnswer) {
  // The cut applies to one download, so the second request below shows that a broken exchange does
  // not spoil the next one.
  standin_->SetFaults({{"mediasrv.download", {{"cut_after", 5000}, {"times", 1}}}});
  std::size_t bytes = 0;
  auto res = Client().Get("/download?file=/f", {{"Range", "bytes=0-"}}, [&](const char*, std::size_t n) {
    bytes += n;
    return true;
  });
  // The head promised 21000 bytes: the client must not take 5000 for the whole.
  EXPECT_FALSE(res && res->status == 206 && bytes == 21000u);
  EXPECT_EQ(bytes, 5000u);
  EXPECT_TRUE(testsupport::Eventually([] { return RelaysInFlight() == 0; }, std::chrono::seconds(2)));
  // The next download is whole again.
  auto next = Client().Get("/download?file=/f", {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 206);
  EXPECT_EQ(next->body.size(), 100u);
}

TEST_F(StreamingTest, PassThroughFollowsCallerRights) {
  bool admin = false;
  proxyAccess_ = {
      .isAdmin = [&](const httpserver::Context&) { return admin; },
      .mediaPath = [](const httpserver::Context&, const std::string& guid) -> std::optional<std::string> {
        if (guid == "g1") return "/vol1/lib/a.mkv";
        return std::nullopt;
      },
      .mayAccessFile = [](const httpserver::Context&, const std::string& p) { return p.starts_with("/vol1/lib/"); },
      .handOver = [](const std::string& p) -> Expected<std::string> { return p; }};
  auto post = [&](const std::string& body) {
    auto res = Client().Post("/v/api/v1/media/p", {{"Authorization", "tok"}}, body, "application/json");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    return json::parse(res->body);
  };
  // Refused because changing a setting takes an administrator; the next request is refused for a
  // file outside the permitted directory.
  EXPECT_EQ(post(R"({"req":"media.cpuSetting","reqid":"","allowDecoding":false})")["code"], -5);
  EXPECT_EQ(post(R"({"req":"media.query","reqid":"","file":"/etc/shadow"})")["code"], -5);
  const auto before = Commands().size();
  auto ok = post(R"({"req":"media.query","reqid":"q","mediaGuid":"g1"})");
  EXPECT_EQ(ok["code"], 0);
  EXPECT_EQ(ok["data"]["result"], "fail");  // the stand-in has no such file: its answer is passed on
  ASSERT_EQ(Commands().size(), before + 1);
  // The guid has been replaced by the path it stands for, so the service receives a file name;
  // reqid is passed on as the client sent it.
  EXPECT_EQ(Commands().back()["body"], R"({"req":"media.query","reqid":"q","file":"/vol1/lib/a.mkv"})");
  EXPECT_FALSE(Commands().back()["headers"].contains("Authorization"));
  admin = true;
  EXPECT_EQ(post(R"({"req":"media.cpuSetting","reqid":"","allowDecoding":false})")["data"]["result"], "succ");
  // An answer that cannot be parsed as JSON must reach the client as an error code in a
  // well-formed body, not as raw text.
  standin_->SetFaults({{"mediasrv.media.version", {{"body_raw", "not json"}}}});
  EXPECT_EQ(post(R"({"req":"media.version"})")["code"], -4);
}

}  // namespace
}  // namespace zelk::mediasrv
