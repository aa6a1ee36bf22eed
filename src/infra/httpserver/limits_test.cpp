// The engine's limits and connection handling, seen from a raw socket: what
// a hostile or merely old client sends, and what it gets back.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/httpserver/server.h"
#include "infra/httpserver/server_internal.h"
#include "support/eventually.h"
#include "support/rawsocket.h"

namespace zelk::httpserver {
namespace {

using namespace std::chrono_literals;
using testsupport::RawSocket;

// Short deadlines, so a test waits fractions of a second.
ServerOptions ShortLimits() {
  // Each limit sits just under what a test sends: a 2000-byte path against 1024, a 5000-byte
  // header value against 4096, 31 fields against 20. Raising one here means enlarging the matching
  // request, or its case stops testing anything.
  ServerOptions o;
  o.maxRequestLine = 1024;
  o.maxHeaderBytes = 4096;
  o.maxHeaderCount = 20;
  // 1 MiB is 1048576 bytes, so the 100000-byte uploads pass and a declared length of 2000000 is
  // refused.
  o.maxBody = 1 << 20;
  o.headerTimeout = 400ms;
  o.keepAliveTimeout = 400ms;
  o.bodyRateWindow = 400ms;
  // The slow-body test sends one byte per 100 ms, about 10 bytes a second, a hundredth of this
  // rate.
  o.minBodyBytesPerSecond = 1000;
  return o;
}

// A body that is sent one piece per Pull, from any thread.
class Pieces final : public BodySource {
 public:
  // `pieces` must hold at least one element, because Pull takes one without checking. `cancelled`
  // is borrowed and has to outlive the source; the fixture passes its own member.
  explicit Pieces(std::vector<std::string> pieces, std::atomic<bool>* cancelled = nullptr,
                  std::chrono::milliseconds gap = 0ms, bool blocking = false)
      : pieces_(std::move(pieces)), cancelled_(cancelled), gap_(gap), blocking_(blocking) {}
  // No empty optional is passed in: GCC at -O1 takes copying one for a read
  // of its unset fields.
  Pieces(std::vector<std::string> pieces, std::atomic<bool>* cancelled, std::chrono::milliseconds gap, Head head)
      : Pieces(std::move(pieces), cancelled, gap) {
    // Set after the delegated constructor has run, so a source built without a head keeps `head_`
    // empty and serves plain streams.
    head_ = std::move(head);
  }
  bool Blocking() const override { return blocking_; }
  // Nothing is locked here: `next_` relies on the engine asking for one piece at a time. It also
  // doubles as the test for the first piece, the only one that may carry a head.
  void Pull(Deliver deliver) override {
    Piece p;
    // A head whose status is 0 stands for a source that fails before it.
    if (next_ == 0 && head_ && head_->status == 0) {
      // The text is still taken below and `next_` still advances, so even a failing source needs a
      // piece; "/deferred-broken" passes one empty string.
      p.failed = true;
    } else if (next_ == 0) {
      // For a source made without a head this copies an empty optional, which is what a plain
      // stream must deliver.
      p.head = head_;
    }
    p.data = pieces_[next_++];
    // The flag travels with the last piece rather than in an empty one after it. With three pieces
    // the third Pull raises `next_` to 3 and ends the body, so no further Pull may index past the
    // vector.
    p.end = next_ == pieces_.size();
    // Without a gap the delivery happens inside Pull, on the thread that called it.
    if (gap_ == 0ms) return deliver(std::move(p));
    // Delivered later from another thread, as a relay would.
    std::thread([deliver, p, gap = gap_] {
      // The thread works on copies of the callback, the piece and the gap and never touches the
      // source, so the engine may release the source while this sleeps. A delivery that wakes up
      // after a cancel is ignored by the engine.
      std::this_thread::sleep_for(gap);
      deliver(p);
    }).detach();
  }
  void Cancel() override {
    // Runs on whichever engine thread ends the answer, hence the atomic. Sources whose ending no
    // test watches pass null.
    if (cancelled_) *cancelled_ = true;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::atomic<bool>* cancelled_;
  std::chrono::milliseconds gap_;
  std::optional<Head> head_;
  bool blocking_;
};

// `length` stays unset, so the framing is left to the engine: "/deferred" still gets
// Content-Length: 5 because its first piece is also its last, while "/deferred-chunks" goes out
// chunked.
Head MakeHead(int status, std::string from) {
  Head h;
  h.status = status;
  h.headers.emplace("X-From", std::move(from));
  return h;
}

// Runs a real listener for each test on a port the system picks, with one route per behaviour
// under test. Tests talk to it over raw sockets through Exchange or their own RawSocket; routes
// and tests otherwise share only `cancelled_`, which sources set when their answer ends early.
class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Root().GET("/hello", {[](Context& c) { c.String(200, "hello " + c.Query("n")); }});
    router_.Root().Handle("POST", "/small", {[](Context& c) {
                            auto body = c.Body();
                            // A failed read is answered here with status 200 and the error's text.
                            // The tests expect 413 all the same, which shows that the engine's own
                            // answer takes precedence over the handler's.
                            c.String(200, body ? "got " + std::to_string(body->size()) : body.error().Text());
                          }},
                          {.bodyLimit = 100, .runs = {}});
    router_.Root().POST("/upload", {[](Context& c) {
                          std::size_t total = 0;
                          // Smaller than the uploads on purpose of looping: 100000 bytes need at
                          // least 100 reads, and the total proves that none were lost or repeated
                          // between them.
                          char buf[1000];
                          for (;;) {
                            auto got = c.ReadBody(buf, sizeof buf);
                            // The 500 should not reach a client that was too slow: the test for
                            // slow bodies expects the engine's 408 in its place.
                            if (!got) return c.String(500, got.error().Text());
                            if (*got == 0) break;
                            total += *got;
                          }
                          c.String(200, "stored " + std::to_string(total));
                        }});
    router_.Root().GET("/stream", {[](Context& c) {
                         c.Stream(200, "text/plain", std::nullopt,
                                  std::make_shared<Pieces>(std::vector<std::string>{"one,", "two,", "three"}));
                       }});
    router_.Root().GET("/slow-stream", {[this](Context& c) {
                         // 100 pieces of 10 bytes make exactly the 1000 declared. At 100 ms each
                         // the body takes about 10 seconds, which leaves ample time for a client
                         // to leave in the middle.
                         c.Stream(
                             200, "text/plain", 1000,
                             std::make_shared<Pieces>(std::vector<std::string>(100, "0123456789"), &cancelled_, 100ms));
                       }});
    // Answers whose head comes from the source, later and from another thread.
    struct Deferred {
      const char* path;
      std::vector<std::string> pieces;
      std::chrono::milliseconds gap;
      int status;  // 0: the source fails before its head
    };
    for (const Deferred& d : std::initializer_list<Deferred>{{"/deferred", {"hello"}, 20ms, 207},
                                                             {"/deferred-chunks", {"he", "llo"}, 20ms, 200},
                                                             {"/deferred-broken", {""}, 20ms, 0},
                                                             {"/deferred-slow", {"late"}, 60000ms, 200}}) {
      // The handler captures `d` by value, since the list it comes from is gone once the loop ends
      // and requests arrive later.
      router_.Root().GET(
          d.path, {[this, d](Context& c) {
            // The source's head also names X-From and must replace this value; X-Chain is named
            // only here and must survive the merge.
            c.SetHeader("X-From", "chain");
            c.SetHeader("X-Chain", "kept");
            c.Defer(std::make_shared<Pieces>(d.pieces, &cancelled_, d.gap, MakeHead(d.status, "source")));
          }});
    }
    // Answers that carry a shared set of fields beside their own.
    static const FieldSet kShared(Fields{{"X-A", "shared a"}, {"X-B", "shared b"}, {"X-From", "shared"}});
    // The shared set above is static because an answer keeps only a pointer to it, and the engine
    // may still be writing after the handler returned. Being static, it also needs no capture in
    // the lambdas below.
    struct SharedRoute {
      const char* path;
      Handler build;
    };
    for (const SharedRoute& r : std::initializer_list<SharedRoute>{
             {"/shared", [](Context& c) { c.Response().Share(kShared); }},
             {"/shared-own",
              [](Context& c) {
                c.Response().Share(kShared);
                // An own field set after Share hides the shared one of the same name, so only "own
                // a" goes out.
                c.SetHeader("X-A", "own a");
              }},
             {"/shared-added",
              [](Context& c) {
                c.Response().Share(kShared);
                // Adding differs from setting: the shared X-A must stay beside the new value, so
                // the client sees both lines.
                c.Response().AddHeader("X-A", "more a");
              }},
             {"/shared-later",
              [](Context& c) {
                // The order is the point here: Share comes second and therefore replaces this
                // earlier value.
                c.SetHeader("X-B", "early b");
                c.Response().Share(kShared);
              }},
             {"/shared-deferred",
              [this](Context& c) {
                // Three sources of fields meet in this answer: X-From from the head must win over
                // the shared X-From, while the shared X-A still goes out.
                c.Response().Share(kShared);
                c.Defer(std::make_shared<Pieces>(std::vector<std::string>{"hi"}, &cancelled_, 0ms,
                                                 MakeHead(200, "source")));
              }},
         }) {
      // The second handler supplies the two-byte body for routes that only set fields. The Written
      // check keeps it from overwriting the answer that "/shared-deferred" has already handed to
      // its source.
      router_.Root().GET(r.path, {r.build, [](Context& c) {
                                    if (!c.Written()) c.String(200, "ok");
                                  }});
    }
    // The request's fields as the chain sees them, in order.
    router_.Root().GET("/fields", {[](Context& c) {
                         std::string all;
                         // Names are printed as stored, not normalised, so tests can check their
                         // spelling and order as well as their values.
                         for (const auto& [name, value] : c.Request().headers) all += name + "=" + value + ";";
                         c.String(200, "[" + all + "]");
                       }});
    router_.Root().GET("/blocking-stream", {[](Context& c) {
                         // The length equals the two pieces of three bytes, so the body goes out
                         // unchunked. The final `true` makes the source blocking, which moves its
                         // pulls to the handler pool.
                         c.Stream(200, "text/plain", 6,
                                  std::make_shared<Pieces>(std::vector<std::string>{"abc", "def"}, nullptr, 0ms, true));
                       }});
    router_.Root().GET("/threaded-stream", {[](Context& c) {
                         c.Stream(200, "text/plain", std::nullopt,
                                  std::make_shared<Pieces>(std::vector<std::string>{"a", "b", "c"}, nullptr, 1ms));
                       }});
    router_.Root().Handle("GET", "/inline", {[](Context& c) { c.String(200, "inline " + c.Query("n")); }},
                          {.bodyLimit = 0, .runs = Runs::Inline});
    runtime_ = Runtime::Create(1, 2, ShortLimits());
    auto l = HttpListener::BindTcp(router_, "::", 0, runtime_);
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    // Port 0 was asked for, so the real number is known only after binding. It is stored before
    // the serving thread starts and only read from then on.
    port_ = listener_->Port();
    thread_ = std::thread([this] { (void)listener_->Serve(); });
  }
  void TearDown() override {
    // Stop has to come before the join: it is what makes Serve return, and the join would
    // otherwise wait forever.
    listener_->Stop();
    thread_.join();
  }

  // Sends everything in one go on a fresh connection and returns what came back. `closed` tells
  // whether the server ended the connection or `wait` merely ran out.
  std::string Exchange(const std::string& request, bool& closed, std::chrono::milliseconds wait = 2s) {
    RawSocket s = RawSocket::Tcp(port_);
    EXPECT_TRUE(s.Connected());
    s.Send(request);
    return s.ReadUntilClosed(wait, closed);
  }

  // Members are destroyed in reverse order, so the listener goes before the runtime and the router
  // it was built with.
  Router router_;
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<HttpListener> listener_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> cancelled_{false};
};

TEST_F(LimitsTest, OversizedOrMalformedRequestsGetTheirStatusAndAClose) {
  std::string manyFields = "GET /hello HTTP/1.1\r\nHost: x\r\n";
  // Host and these 30 fields make 31, over the limit of 20, yet total only about 270 bytes. So the
  // count must trigger the refusal, not the 4096-byte limit on the section.
  for (int i = 0; i < 30; ++i) manyFields += "X-" + std::to_string(i) + ": y\r\n";
  // The cases stop at different stages: an unfinished request line is refused by its length alone,
  // and the declared bodies of 101 and 2000000 bytes are refused from the header, as no body byte
  // is ever sent.
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"request line", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414"},
      {"request line without end", "GET /" + std::string(8000, 'a'), "HTTP/1.1 414"},
      {"header section", "GET /hello HTTP/1.1\r\nX: " + std::string(5000, 'v') + "\r\n\r\n", "HTTP/1.1 431"},
      {"header count", manyFields + "\r\n", "HTTP/1.1 431"},
      {"body on a GET", "GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", "HTTP/1.1 413"},
      {"chunked body on a HEAD", "HEAD /hello HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"declared body over the route's limit", "POST /small HTTP/1.1\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 413"},
      {"declared body over the engine's limit", "POST /upload HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413"},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400"},
      {"bad length", "POST /small HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    bool closed = false;
    const std::string answer = Exchange(c.request, closed);
    // The status has to be the very first thing received, so an answer from the handler ahead of
    // the refusal would fail the case.
    EXPECT_TRUE(answer.starts_with(c.status)) << c.name << ": " << answer.substr(0, 80);
    EXPECT_TRUE(closed) << c.name;
  }
  // Streamed over the route's limit: the handler's read fails and the
  // engine answers 413 itself.
  bool closed = false;
  std::string chunked = "POST /small HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 40 is hexadecimal for 64, so the three chunks hold 192 bytes. The limit of 100 is crossed
  // within the second one, and no declared length could have warned the engine earlier.
  for (int i = 0; i < 3; ++i) chunked += "40\r\n" + std::string(64, 'z') + "\r\n";
  const std::string answer = Exchange(chunked + "0\r\n\r\n", closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_TRUE(closed);
}

TEST_F(LimitsTest, SlowHeadersSlowBodiesAndIdleConnectionsAreCut) {
  // A header section trickled a byte at a time never completes in time.
  {
    RawSocket s = RawSocket::Tcp(port_);
    std::string got;
    bool closed = false;
    const std::string head = "GET /hello HTTP/1.1\r\nX-Slow: ";
    std::size_t sent = 0;
    // The 29 bytes at 100 ms each take about 2.9 seconds against a time-out of 400 ms, so the cut
    // should come after only a handful of them.
    for (char ch : head) {
      if (!s.Send(std::string(1, ch))) break;
      ++sent;
      // Serves as both the pause between bytes and the check for an early answer; what it reads is
      // kept, since the 408 may arrive here rather than in the final read.
      got += s.ReadUntilClosed(100ms, closed);
      if (closed) break;
    }
    got += s.ReadUntilClosed(30s, closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
    EXPECT_TRUE(closed);
    // Each byte's 100 ms add up to far more than the header's time-out: a
    // time-out that each byte renewed would cut only once the trickle ended.
    EXPECT_LT(sent, head.size()) << "cut only after the client stopped";
  }
  // A body below the minimum rate.
  {
    RawSocket s = RawSocket::Tcp(port_);
    s.Send("POST /upload HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
    std::string got;
    bool closed = false;
    // Twenty rounds of 100 ms span about five rate windows, and at most 20 of the 100000 declared
    // bytes are sent.
    for (int i = 0; i < 20 && !closed; ++i) {
      s.Send("x");
      got += s.ReadUntilClosed(100ms, closed);
    }
    got += s.ReadUntilClosed(1s, closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
    EXPECT_TRUE(closed);
  }
  // Connected and silent, or idle after an answer: closed without a word.
  for (const char* first : {"", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    bool closed = false;
    // Both the silent and the idle connection have 400 ms, so 1500 ms leaves room for the close to
    // be seen.
    const std::string got = Exchange(first, closed, 1500ms);
    EXPECT_TRUE(closed) << first;
    // A 408 here would answer a request that was never begun, and a client reusing the connection
    // could take it for the answer to its next one.
    EXPECT_EQ(got.find("408"), std::string::npos) << got;
  }
}

TEST_F(LimitsTest, PipelinedRequestsAreAnsweredInOrderAndOldClientsHonoured) {
  bool closed = false;
  // All three requests arrive together. The four body bytes of the second must be consumed
  // exactly, or the third would be parsed from the wrong place.
  std::string answer = Exchange(
      "GET /hello?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd"
      "GET /hello?n=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      closed);
  const auto one = answer.find("hello 1"), two = answer.find("got 4"), three = answer.find("hello 3");
  ASSERT_NE(one, std::string::npos) << answer;
  ASSERT_NE(two, std::string::npos) << answer;
  ASSERT_NE(three, std::string::npos) << answer;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_TRUE(closed) << "Connection: close";

  // Each request on a connection sees its own fields only, repeated names in
  // the order sent, whatever the requests before it carried.
  const std::string longValue(300, 'v');
  answer = Exchange("GET /fields HTTP/1.1\r\nAuthorization: secret\r\nX-Long: " + longValue +
                        "\r\nX-R: 1\r\n\r\n"
                        "GET /fields HTTP/1.1\r\nX-R: 2\r\nx-r: 3\r\n\r\n"
                        "GET /fields HTTP/1.1\r\nConnection: close\r\n\r\n",
                    closed);
  // The brackets enclose the full list, so a field left over from another request on the
  // connection would break the match.
  EXPECT_NE(answer.find("[Authorization=secret;X-Long=" + longValue + ";X-R=1;]"), std::string::npos) << answer;
  // Both spellings survive although lookups ignore case.
  EXPECT_NE(answer.find("[X-R=2;x-r=3;]"), std::string::npos) << answer;
  EXPECT_NE(answer.find("[Connection=close;]"), std::string::npos) << answer;

  // HTTP/1.0: closed after the answer unless it asks to keep the connection.
  answer = Exchange("GET /hello?n=a HTTP/1.0\r\n\r\n", closed, 1s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(closed);
  // The 200 ms wait must stay below the 400 ms keep-alive time-out; a longer one would see the
  // idle close and fail the check below.
  answer = Exchange("GET /hello?n=b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", closed, 200ms);
  EXPECT_NE(answer.find("Connection: keep-alive"), std::string::npos) << answer;
  EXPECT_FALSE(closed);
  // A stream to an HTTP/1.0 client ends with the connection, not with chunks.
  answer = Exchange("GET /stream HTTP/1.0\r\n\r\n", closed, 1s);
  // The body follows the blank line directly, with no chunk sizes in between; the close is the
  // only mark of its end.
  EXPECT_TRUE(answer.ends_with("\r\n\r\none,two,three")) << answer;
  EXPECT_TRUE(closed);
}

TEST_F(LimitsTest, StreamsAreChunkedAndStopWhenTheClientLeaves) {
  bool closed = false;
  const std::string answer = Exchange("GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", closed);
  EXPECT_NE(answer.find("Transfer-Encoding: chunked"), std::string::npos) << answer;
  // One chunk per piece, its size in hexadecimal, then the empty chunk that ends the body.
  EXPECT_TRUE(answer.ends_with("4\r\none,\r\n4\r\ntwo,\r\n5\r\nthree\r\n0\r\n\r\n")) << answer;

  // HEAD gets the length without the body.
  const std::string head = Exchange("HEAD /slow-stream HTTP/1.1\r\nConnection: close\r\n\r\n", closed);
  EXPECT_NE(head.find("Content-Length: 1000\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  // A client that goes away mid-body cancels the source.
  cancelled_ = false;
  {
    // The flag was cleared just above because the HEAD request used the same route and flag.
    // Leaving this block drops the connection with most of the 10-second body still unsent.
    RawSocket s = RawSocket::Tcp(port_);
    s.Send("GET /slow-stream HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string start = s.Read(200, 2s);
    EXPECT_NE(start.find("Content-Length: 1000"), std::string::npos) << start;
  }
  // The engine notices the departure on its own threads, so the flag is polled for instead of read
  // once.
  EXPECT_TRUE(testsupport::Eventually([&] { return cancelled_.load(); }));
}

TEST_F(LimitsTest, DeferredAnswersTakeTheirHeadFromTheSource) {
  struct Case {
    const char* path;
    std::vector<const char*> has;
    std::vector<const char*> hasNot;
    const char* ends;
  } cases[] = {
      {"/deferred",
       {"HTTP/1.1 207", "X-From: source\r\n", "X-Chain: kept\r\n", "Content-Length: 5\r\n"},
       {"X-From: chain"},
       "\r\n\r\nhello"},
      {"/deferred-chunks", {"HTTP/1.1 200", "Transfer-Encoding: chunked"}, {}, "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n"},
      {"/deferred-broken", {"HTTP/1.1 502", "Connection: close"}, {"X-From"}, "Bad Gateway"},
  };
  for (const auto& c : cases) {
    bool closed = false;
    const std::string answer =
        Exchange(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", closed);
    for (const char* want : c.has) EXPECT_NE(answer.find(want), std::string::npos) << c.path << ": " << answer;
    for (const char* not_ : c.hasNot) EXPECT_EQ(answer.find(not_), std::string::npos) << c.path << ": " << answer;
    EXPECT_TRUE(answer.ends_with(c.ends)) << c.path << ": " << answer;
    EXPECT_TRUE(closed) << c.path;
  }
  // A client that leaves before the head cancels the source, long before it would answer.
  cancelled_ = false;
  const auto start = std::chrono::steady_clock::now();
  {
    RawSocket s = RawSocket::Tcp(port_);
    s.Send("GET /deferred-slow HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return cancelled_.load(); }, 30s));
  // The source would answer after a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(LimitsTest, SharedFieldsGoOutUnlessTheAnswerSetsTheirNames) {
  struct Case {
    const char* path;
    std::vector<const char*> has;
    std::vector<const char*> hasNot;
  } cases[] = {
      {"/shared", {"\r\nX-A: shared a\r\n", "\r\nX-B: shared b\r\n", "Content-Length: 2\r\n"}, {}},
      {"/shared-own", {"\r\nX-A: own a\r\n", "\r\nX-B: shared b\r\n"}, {"shared a"}},
      {"/shared-added", {"\r\nX-A: shared a\r\n", "\r\nX-A: more a\r\n", "\r\nX-B: shared b\r\n"}, {}},
      {"/shared-later", {"\r\nX-B: shared b\r\n"}, {"early b"}},
      {"/shared-deferred", {"\r\nX-From: source\r\n", "\r\nX-A: shared a\r\n"}, {"X-From: shared"}},
  };
  for (const auto& c : cases) {
    bool closed = false;
    const std::string answer =
        Exchange(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", closed);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << c.path << ": " << answer;
    for (const char* want : c.has) EXPECT_NE(answer.find(want), std::string::npos) << c.path << ": " << answer;
    for (const char* not_ : c.hasNot) EXPECT_EQ(answer.find(not_), std::string::npos) << c.path << ": " << answer;
  }
}

// Every way a request crosses between the I/O thread, the handler pool and
// other threads, from many clients at once.
TEST_F(LimitsTest, ConcurrencyHandOffPaths) {
  struct Case {
    std::string request;
    const char* ends;
  };
  const std::vector<Case> cases = {
      {"GET /inline?n=1 HTTP/1.1\r\nConnection: close\r\n\r\n", "inline 1"},
      {"GET /hello?n=2 HTTP/1.1\r\nConnection: close\r\n\r\n", "hello 2"},
      {"POST /upload HTTP/1.1\r\nConnection: close\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'u'),
       "stored 100000"},
      {"GET /stream HTTP/1.1\r\nConnection: close\r\n\r\n", "5\r\nthree\r\n0\r\n\r\n"},
      {"GET /threaded-stream HTTP/1.1\r\nConnection: close\r\n\r\n", "1\r\nc\r\n0\r\n\r\n"},
      {"GET /blocking-stream HTTP/1.1\r\nConnection: close\r\n\r\n", "\r\n\r\nabcdef"},
      {"GET /deferred HTTP/1.1\r\nConnection: close\r\n\r\n", "\r\n\r\nhello"},
      {"GET /inline?n=a HTTP/1.1\r\n\r\nGET /hello?n=b HTTP/1.1\r\n\r\n"
       "GET /inline?n=c HTTP/1.1\r\nConnection: close\r\n\r\n",
       "inline c"},
  };
  constexpr int kClients = 8, kRounds = 4;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
          const Case& c = cases[(i + static_cast<std::size_t>(t)) % cases.size()];
          RawSocket s = RawSocket::Tcp(port_);
          s.Send(c.request);
          bool closed = false;
          if (s.ReadUntilClosed(5s, closed).ends_with(c.ends) && closed) ++ok;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients * kRounds * static_cast<int>(cases.size()));
}

TEST_F(LimitsTest, UploadsStreamUnderTheLimitAndTheListenerTakesBothFamilies) {
  std::string chunked = "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 50; ++i) chunked += "3e8\r\n" + std::string(1000, 'u') + "\r\n";
  bool closed = false;
  std::string answer = Exchange(chunked + "0\r\n\r\n", closed);
  EXPECT_TRUE(answer.ends_with("stored 50000")) << answer.substr(0, 200);
  // "Expect: 100-continue" gets its interim answer before the body is sent.
  RawSocket s = RawSocket::Tcp(port_);
  s.Send("POST /upload HTTP/1.1\r\nContent-Length: 100000\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  const std::string interim = s.Read(25, 2s);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  s.Send(std::string(100000, 'b'));
  answer = s.ReadUntilClosed(2s, closed);
  EXPECT_TRUE(answer.ends_with("stored 100000")) << answer;

  // Bound to "::": IPv4 clients come in as well as IPv6 ones.
  EXPECT_EQ(listener_->BoundAddress(), "::");
  RawSocket six = RawSocket::Tcp6(port_);
  if (!six.Connected()) GTEST_SKIP() << "no IPv6 loopback here";
  six.Send("GET /hello?n=6 HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(six.ReadUntilClosed(2s, closed).ends_with("hello 6"));
}

// The deadlines a connection sets and clears, against the one timer that
// enforces them: each step is a deadline set (ms from the start), a clear, or
// the timer firing; what it must do is checked at each step.
TEST(LazyDeadlineTest, TheTimerMovesOnlyForASoonerDeadlineAndEnforcesTheLatest) {
  using Fired = LazyDeadline::Fired;
  struct Step {
    enum { kSet, kClear, kFire } what;
    int ms;              // Set: the deadline; Fire: the time now
    bool start = false;  // Set: the timer must be started
    Fired fired{};       // Fire: the outcome
    int waitFor = -1;    // Fire with kWaitOn: the time to wait for
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a request's deadlines, each later than the first, leave the timer alone",
       {{Step::kSet, 5000, true},
        {Step::kClear, 0},
        {Step::kSet, 10000},
        {Step::kClear, 0},
        {Step::kSet, 60000},
        {Step::kClear, 0},
        {Step::kFire, 5000, false, Fired::kIdle},
        {Step::kSet, 9000, true}}},
      {"a sooner deadline starts the timer again",
       {{Step::kSet, 5000, true},
        {Step::kSet, 3000, true},
        {Step::kSet, 4000},
        {Step::kFire, 3000, false, Fired::kWaitOn, 4000},
        {Step::kFire, 4000, false, Fired::kExpired}}},
      {"a deadline moved later is waited for, not enforced early",
       {{Step::kSet, 5000, true},
        {Step::kClear, 0},
        {Step::kSet, 8000},
        {Step::kFire, 5000, false, Fired::kWaitOn, 8000},
        {Step::kSet, 9000},
        {Step::kFire, 8000, false, Fired::kWaitOn, 9000},
        {Step::kFire, 9001, false, Fired::kExpired}}},
      {"a timer that fired on nothing is started by the next deadline",
       {{Step::kSet, 100, true},
        {Step::kClear, 0},
        {Step::kFire, 100, false, Fired::kIdle},
        {Step::kSet, 200, true},
        {Step::kFire, 200, false, Fired::kExpired}}},
  };
  const Clock::time_point t0{};
  for (const auto& c : cases) {
    LazyDeadline d;
    int i = 0;
    for (const Step& s : c.steps) {
      const auto at = t0 + std::chrono::milliseconds(s.ms);
      switch (s.what) {
        case Step::kSet:
          EXPECT_EQ(d.Set(at), s.start) << c.name << ", step " << i;
          break;
        case Step::kClear:
          d.Clear();
          break;
        case Step::kFire:
          EXPECT_EQ(d.OnTimer(at), s.fired) << c.name << ", step " << i;
          if (s.waitFor >= 0) {
            EXPECT_EQ(d.Due(), t0 + std::chrono::milliseconds(s.waitFor)) << c.name << ", step " << i;
          }
          break;
      }
      ++i;
    }
  }
}

TEST(ConnectionCapTest, ConnectionsOverTheCapWaitForAFreeSlot) {
  ServerOptions o = ShortLimits();
  o.maxConnections = 2;
  o.keepAliveTimeout = 5s;
  Router router;
  router.Root().GET("/hello", {[](Context& c) { c.String(200, "hello"); }});
  auto runtime = Runtime::Create(1, 1, o);
  auto l = HttpListener::BindTcp(router, "127.0.0.1", 0, runtime);
  ASSERT_TRUE(l);
  std::thread serving([&] { (void)(*l)->Serve(); });
  const int port = (*l)->Port();
  const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  RawSocket a = RawSocket::Tcp(port), b = RawSocket::Tcp(port);
  a.Send(get);
  b.Send(get);
  EXPECT_NE(a.Read(1000, 300ms).find("hello"), std::string::npos);
  EXPECT_NE(b.Read(1000, 300ms).find("hello"), std::string::npos);
  RawSocket c = RawSocket::Tcp(port);  // the kernel takes it; the engine does not yet
  c.Send(get);
  EXPECT_EQ(c.Read(1000, 300ms), "");
  EXPECT_EQ(runtime->OpenConnections(), 2u);
  a.Close();
  EXPECT_NE(c.Read(1000, 2s).find("hello"), std::string::npos);
  (*l)->Stop();
  serving.join();
}

}  // namespace
}  // namespace zelk::httpserver
