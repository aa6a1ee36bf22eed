/*
 * Runs the JSON post helpers against a small httplib server in the same process, so requests cross
 * a real unix socket or loopback port. A typical test scripts an answer or a stall on FakeService,
 * makes a blocking call, then compares the decoded answer or error text and asks the service what
 * arrived. Handlers run on the server's own threads, so the script and the recorded request are
 * shared under one mutex.
 */
#include "internal/util/localhttp.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace zelk::util {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Seen {
  std::string method, path, target, body;
  httplib::Headers headers;
};

// A scripted JSON service on a temporary unix socket (or a loopback port)
// that records what it was sent.
class FakeService {
 public:
  explicit FakeService(bool unix = true) {
    if (unix) {
      socket_ = dir_ / "service.sock";
      server_.set_address_family(AF_UNIX);
      // For AF_UNIX httplib reads the host argument as the socket's path; the port plays no part
      // in reaching it.
      EXPECT_TRUE(server_.bind_to_port(socket_, 80));
    } else {
      port_ = server_.bind_to_any_port("127.0.0.1");
    }
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    // stop() only interrupts a server that is already accepting.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // A handler held by a stall would delay the shutdown, so it is freed first. The explicit join
  // matters too: mu_, released_ and the answer fields are declared after thread_ and would be
  // destroyed before its own joining destructor ran.
  ~FakeService() {
    Release();
    server_.stop();
    thread_.join();
  }

  // What the next requests get.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Holds answers (or, with `afterFirstChunk`, the rest of the body) until Release.
  void Stall(bool afterFirstChunk) {
    std::lock_guard lock(mu_);
    stall_ = afterFirstChunk ? 2 : 1;
  }
  void Release() {
    std::lock_guard lock(mu_);
    stall_ = 0;
    released_.notify_all();
  }
  Seen Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  const std::string& Socket() const { return socket_; }
  int Port() const { return port_; }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    // Recorded ahead of any stall, so Last() shows a request whose answer is still held.
    last_ = Seen{req.method, req.path, req.target, req.body, req.headers};
    res.status = status_;
    // Waiting gives up mu_, which Release needs to clear stall_. The 10 s cap lets the handler end
    // even when nobody releases it.
    if (stall_ == 1) released_.wait_for(lock, 10s, [&] { return stall_ == 0; });
    if (stall_ == 2) {
      // httplib calls the provider after Handle has returned and dropped its lock, so the provider
      // takes mu_ itself. The body sent this way is the fixed {"a":1} in two pieces, and body_ is
      // not used.
      res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("{\"a\":", 5);
        std::unique_lock l(mu_);
        released_.wait_for(l, 10s, [&] { return stall_ == 0; });
        sink.write("1}", 2);
        sink.done();
        return true;
      });
      return;
    }
    res.set_content(body_, "application/json");
  }

  testsupport::TempDir dir_;
  std::string socket_;
  int port_ = 0;
  httplib::Server server_;
  std::jthread thread_;
  std::mutex mu_;
  std::condition_variable released_;
  int status_ = 200;
  std::string body_ = R"({"result":"succ"})";
  // 0 answers at once, 1 holds the whole answer, 2 holds the body after its first chunk.
  int stall_ = 0;
  Seen last_;
};

// cacheDir starts with a recognisable value, so a test can tell a member the decoder left alone
// from one it set to empty.
struct MediaAnswer {
  std::string result;
  std::int64_t errCode = 0;
  std::string cacheDir = "unchanged";
};
// Binds JSON names to members. The wire name errno goes to errCode because errno is a macro in C++
// and cannot name a member.
void ReadJson(jsonx::Reader& r, MediaAnswer& a) {
  r.Field("result", a.result).Field("errno", a.errCode).Field("cacheDir", a.cacheDir);
}

// The answer mixes upper case names, an unknown array and text after the closing brace; decoding
// must still succeed and fill result from RESULT.
TEST(LocalHttpTest, PostsJsonAndDecodesTheAnswerIgnoringCase) {
  FakeService service;
  service.Answer(200, R"({"RESULT":"succ","Errno":0,"unknown":[1,2]} trailing)");
  MediaAnswer answer;
  nlohmann::ordered_json body = {{"req", "media.getCacheDir"}, {"reqid", ""}};
  ASSERT_TRUE(PostWithUnixSocketTimeout(service.Socket(), "api/v1/media", std::nullopt, body, answer, 2s).has_value());
  EXPECT_EQ(answer.result, "succ");
  EXPECT_EQ(answer.cacheDir, "unchanged");  // absent members keep their values
  Seen seen = service.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/v1/media");
  EXPECT_EQ(seen.body, R"({"req":"media.getCacheDir","reqid":""})");  // member order kept
  EXPECT_EQ(std::string(httplib::detail::get_header_value(seen.headers, "Content-Type", 0, "")), "application/json");
}

// A null query leaves the target bare, as in the test above, while an empty QueryParams gives
// "/p?". With values, keys come out sorted though b was given first, and a space, slash and
// ampersand become +, %2F and %26.
TEST(LocalHttpTest, QueryIsEncodedAndAnEmptyOneStillAddsTheMark) {
  FakeService service;
  nlohmann::json answer;
  ASSERT_TRUE(PostWithUnixSocketTimeout(service.Socket(), "p", QueryParams{}, {}, answer, 2s).has_value());
  EXPECT_EQ(service.Last().target, "/p?");
  QueryParams query{{"b", {"x y", "z&"}}, {"a", {"1/2"}}};
  ASSERT_TRUE(PostWithUnixSocketTimeout(service.Socket(), "p", query, {}, answer, 2s).has_value());
  EXPECT_EQ(service.Last().target, "/p?a=1%2F2&b=x+y&b=z%26");
  EXPECT_EQ(answer, nlohmann::json::parse(R"({"result":"succ"})"));
}

TEST(LocalHttpTest, FailuresGiveTheirErrorTexts) {
  FakeService service;
  nlohmann::json answer;

  service.Answer(404, "not found");
  ::testing::internal::CaptureStderr();
  auto notFound = PostWithUnixSocketTimeout(service.Socket(), "api/x", std::nullopt, {}, answer, 2s);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(notFound.has_value());
  EXPECT_EQ(notFound.error().Text(),
            "request http://unix/api/x failed! response: not found ,response status code: 404\n");
  EXPECT_NE(err.find("request http://unix/api/x failed! response: not found ,response status code: 404"),
            std::string::npos);
  EXPECT_EQ(err[4], '/');  // "yyyy/mm/dd hh:mm:ss " before the message

  // Status 200 with no body is still a failure, since an empty text is not JSON.
  service.Answer(200, "");
  ::testing::internal::CaptureStderr();
  auto empty = PostWithUnixSocketTimeout(service.Socket(), "api/x", std::nullopt, {}, answer, 2s);
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(err.find("parse http://unix/api/x json result! ERROR: "), std::string::npos) << err;

  service.Answer(200, "[1]");
  MediaAnswer record;
  EXPECT_FALSE(PostWithUnixSocketTimeout(service.Socket(), "api/x", std::nullopt, {}, record, 2s).has_value());

  // Long error bodies are cut, not copied whole into logs and errors.
  service.Answer(500, std::string(100000, 'e'));
  ::testing::internal::CaptureStderr();
  auto big = PostWithUnixSocketTimeout(service.Socket(), "api/x", std::nullopt, {}, answer, 2s);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(big.has_value());
  EXPECT_LT(big.error().Text().size(), 2000u);
  // The text still reports the full length, 100000, though it stays under 2000 characters itself.
  EXPECT_NE(big.error().Text().find("(100000 bytes) ,response status code: 500"), std::string::npos);
}

TEST(LocalHttpTest, NoListenerIsADialError) {
  nlohmann::json answer;
  std::string path = (fs::temp_directory_path() / "util_http_nobody.sock").string();
  auto s = PostWithUnixSocketTimeout(path, "x", std::nullopt, {}, answer, 1s);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "dial unix " + path + ": connect: No such file or directory");
  EXPECT_FALSE(PostToUDSWithBasicAuth(path, "x", std::nullopt, {}, "u", "p", answer, 1s).has_value());
}

// The first round holds the answer before any header goes out, the second after the chunk {"a":
// has been sent. Both must fail at the 300 ms limit, so partial data must not extend it.
TEST(LocalHttpTest, TimeOutCoversTheWholeExchange) {
  FakeService service;
  nlohmann::json answer;
  for (bool midBody : {false, true}) {
    service.Stall(midBody);
    auto start = std::chrono::steady_clock::now();
    auto s = PostWithUnixSocketTimeout(service.Socket(), "slow", std::nullopt, {}, answer, 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s.has_value()) << midBody;
    EXPECT_NE(s.error().Text().find("timed out"), std::string::npos) << s.error().Text();
    // The service stalls until released: ended at all, the call ended by its
    // own time-out.
    EXPECT_LT(took, 30s);
    service.Release();
  }
}

// The caller's content type and host must not replace the helper's own, nor may a transfer
// encoding contradict the body's framing. A value with a line break would start a new header line,
// so x-bad is dropped whole rather than cut at the break.
TEST(LocalHttpTest, HeadersAreCanonicalAndFramingHeadersAreNotForwarded) {
  FakeService service;
  nlohmann::json answer;
  Headers headers{{"origin", "http://nas:5666"},    {"x-request-id", "7"},
                  {"content-type", "text/plain"},   {"host", "evil"},
                  {"transfer-encoding", "chunked"}, {"x-bad", "a\r\nInjected: 1"}};
  ASSERT_TRUE(
      PostToUDSWithOriginHeaderAndTimeout(service.Socket(), "p", std::nullopt, {{"k", 1}}, headers, answer, 2s));
  Seen seen = service.Last();
  auto header = [&](const char* name) { return httplib::detail::get_header_value(seen.headers, name, 0, ""); };
  EXPECT_EQ(header("Origin"), std::string("http://nas:5666"));
  EXPECT_EQ(header("X-Request-Id"), std::string("7"));
  EXPECT_EQ(header("Content-Type"), std::string("application/json"));
  EXPECT_NE(header("Host"), std::string("evil"));
  EXPECT_EQ(seen.headers.count("Transfer-Encoding"), 0u);
  EXPECT_EQ(seen.headers.count("Injected"), 0u);
  EXPECT_EQ(seen.headers.count("X-Bad"), 0u);
  EXPECT_EQ(seen.body, R"({"k":1})");

  ASSERT_TRUE(PostToUDSWithBasicAuth(service.Socket(), "p", std::nullopt, {}, "admin", "s3cret", answer, 2s));
  EXPECT_EQ(httplib::detail::get_header_value(service.Last().headers, "Authorization", 0, ""),
            std::string("Basic YWRtaW46czNjcmV0"));
}

// Each dash-separated part gets a capital first letter and the rest in lower case, while a key
// with a space is returned as it came.
TEST(LocalHttpTest, CanonicalHeaderKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"origin", "Origin"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"AUTHORIZATION", "Authorization"},
      {"bad key", "bad key"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// Here the address is a whole URL and the time limit comes from the client, so the service listens
// on a loopback port instead of a socket.
TEST(LocalHttpTest, PostThroughAClient) {
  FakeService service(/*unix=*/false);
  service.Answer(200, R"({"Result":"ok"})");
  auto client = NewHttpClient({.timeout = 2s});
  MediaAnswer answer;
  std::string url = "http://127.0.0.1:" + std::to_string(service.Port()) + "/api/v1/media";
  ASSERT_TRUE(DoHttpPostWithClient(url, QueryParams{{"q", {"1"}}}, {{"a", 1}}, answer, *client).has_value());
  EXPECT_EQ(answer.result, "ok");
  EXPECT_EQ(service.Last().target, "/api/v1/media?q=1");

  nlohmann::json raw;
  EXPECT_FALSE(DoHttpPostWithClient("file:///etc/passwd", std::nullopt, {}, raw, *client).has_value());
  EXPECT_FALSE(DoHttpPostWithClient("ftp://127.0.0.1/x", std::nullopt, {}, raw, *client).has_value());
  // Text that is not UTF-8 cannot be encoded and is refused, not mangled.
  EXPECT_FALSE(DoHttpPostWithClient(url, std::nullopt, {{"p", "\xff\xfe"}}, raw, *client).has_value());
}

}  // namespace
}  // namespace zelk::util
