// The running server as an attacker on the network finds it: each trick
// against the HTTP front door, sent over TCP to the real binary, and the
// answer it must get.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "e2e/server_fixture.h"
#include "infra/apisigner/apisigner.h"
#include "support/rawsocket.h"

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::RawSocket;
using testsupport::TempDir;

// Goes both into the server's secrets and into the signatures made here; the two must agree, or
// the "now" stamp would be refused too.
constexpr const char* kKey = "11111111-2222-3333-4444-555555555555";
constexpr const char* kSalt = "FrontSaltOfThirtyCharacters012";  // the fixture's frontend_salt
constexpr const char* kRoute = "/v/api/v1/user/status/check";
constexpr const char* kInvalidSign = R"({"code":5000,"msg":"invalid sign","data":null})";
// The login check's answer. It comes after the signature check, so a test that sees it knows the
// signature was accepted or not asked for.
constexpr const char* kAuthFailed = R"("code":-2)";

ServerOptions Options(const zelk::testing::Standin& platform, std::vector<std::string> args = {}) {
  ServerOptions o;
  o.platformRoot = platform.Root();
  o.extraSecrets = std::string("web:\n  frontend-api-key: ") + kKey + "\n";
  o.extraArgs = std::move(args);
  return o;
}

// Builds the "authx" header for a POST to kRoute with nothing in the view's last field. The nonce
// 123456 and the timestamp stand both in the signed input and in the header text, so changing one
// place alone breaks the match.
std::string Authx(std::int64_t timestamp) {
  const apisigner::RequestView view{"POST", kRoute, ""};
  const std::string sign = apisigner::Sign(kSalt, kRoute, 123456, timestamp, apisigner::ParamDigest(view, true), kKey);
  return "nonce=123456&timestamp=" + std::to_string(timestamp) + "&sign=" + sign;
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sends the bytes exactly as given, malformed or not, on a connection of its own. On return
// `closed` tells whether the server ended the connection, as opposed to the wait running out.
std::string Exchange(int port, const std::string& request, bool& closed, std::chrono::milliseconds wait = 3s) {
  RawSocket s = RawSocket::Tcp(port);
  EXPECT_TRUE(s.Connected());
  s.Send(request);
  return s.ReadUntilClosed(wait, closed);
}

// One server process is shared by the whole suite, so a test must leave it running and its files
// as they were.
class AttackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The platform has to exist before the server, whose options take its root.
    platform_ = new zelk::testing::Standin(DefaultScenario());
    server_ = new Server(*dir_, Options(*platform_));
    ASSERT_TRUE(server_->WaitReady()) << server_->Proc().Stdout() << server_->Log();
    // The front end's folders, each with links that lead out of it.
    const fs::path root = server_->Root();
    // The target lies in the root, one level above "static", so a link that reaches it has left
    // the served tree. The index page written next is the body that the link test expects instead.
    testsupport::WriteFile(root / "secret.txt", "do not serve");
    testsupport::WriteFile(root / "static/index.html", "<html>index</html>");
    for (const char* folder : {"assets", "font", "subtitle", "video", "static"}) {
      const fs::path dir = root / "static" / folder;
      fs::create_directories(dir);
      // Three shapes of link: an absolute one to the file, one to a whole directory, and a
      // relative one, which for "assets" is "../../secret.txt". A check that looks only at
      // absolute targets or at the last path component would miss one of them.
      fs::create_symlink(root / "secret.txt", dir / "file-link.txt");
      fs::create_symlink(root, dir / "folder-link");
      fs::create_symlink(fs::relative(root / "secret.txt", dir), dir / "relative-link.txt");
    }
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the server goes before the platform and the directory it uses.
    delete server_;
    delete platform_;
    delete dir_;
  }
  int Port() const { return server_->Port(); }

  static TempDir* dir_;
  static zelk::testing::Standin* platform_;
  static Server* server_;
};
TempDir* AttackTest::dir_ = nullptr;
zelk::testing::Standin* AttackTest::platform_ = nullptr;
Server* AttackTest::server_ = nullptr;

TEST_F(AttackTest, LinksOutOfStaticFoldersServeNothingOutside) {
  auto c = server_->Tcp();
  for (const char* folder : {"assets", "font", "subtitle", "video", "static"}) {
    for (const char* link : {"file-link.txt", "folder-link/secret.txt", "relative-link.txt"}) {
      const std::string path = std::string("/v/") + folder + "/" + link;
      auto r = c.Get(path);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 200) << path;
      // Status 200 alone could not tell the fallback from the secret, so the whole body is
      // compared.
      EXPECT_EQ(r->body, "<html>index</html>") << path;  // the fallback, as for a missing file
    }
  }
}

TEST_F(AttackTest, OversizedAndMisplacedPartsGetTheirStatus) {
  // 300 short fields come to about 2.9 KB, so this case is about the number of fields and not
  // their size.
  std::string manyFields = "GET /v HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 300; ++i) manyFields += "X-" + std::to_string(i) + ": y\r\n";
  // 3000 fields of up to 57 bytes make about 170 KB, far beyond the first case in size as well as
  // in number.
  std::string hugeSection = "GET /v HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 3000; ++i) hugeSection += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
  // The two body cases announce more than they send: 3 of 1,000,000,000 bytes, and a chunked body
  // without a chunk. Their 413 must therefore come from the header section alone, without waiting
  // for the rest.
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"header count", manyFields + "\r\n", "HTTP/1.1 431"},
      {"header section", hugeSection + "\r\n", "HTTP/1.1 431"},
      {"request line", "GET /v/" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414"},
      {"body on a GET", "GET /v HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\nabc", "HTTP/1.1 413"},
      {"body on a HEAD", "HEAD /v HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    bool closed = false;
    const std::string answer = Exchange(Port(), c.request, closed);
    EXPECT_TRUE(answer.starts_with(c.status)) << c.name << ": " << answer.substr(0, 100);
    // The connection must end too: unread bytes of a refused request could otherwise be taken for
    // the start of the next one.
    EXPECT_TRUE(closed) << c.name;
  }
  EXPECT_THAT(server_->Log(), HasSubstr("http request refused"));
}

// A body sent a byte every 2 s, and a header section likewise, are cut with
// 408 within the engine's window (about 10 s), while other clients are served.
TEST_F(AttackTest, TrickledHeadersAndBodiesAreCut) {
  auto trickle = [&](std::string start, std::string& answer) {
    RawSocket s = RawSocket::Tcp(Port());
    s.Send(start);
    bool closed = false;
    // Twelve rounds of up to 2 s allow about 24 s, well past the expected cut, so a server that
    // never cuts ends the loop with no 408 and fails the test.
    for (int i = 0; i < 12 && !closed; ++i) {
      if (!s.Send("x")) break;
      // The read is also the pause between two bytes, and it picks up an answer that arrives in
      // the meantime.
      answer += s.ReadUntilClosed(2s, closed);
    }
    // Collects an answer still unread when a failed send left the loop early.
    answer += s.ReadUntilClosed(1s, closed);
  };
  // A small body is read before the chain runs; a large one by the signature
  // check, which reads it only for a request that carries a signature.
  std::string body, small, header;
  // Each thread writes a string of its own, which is read only after the joins below, so no lock
  // is needed.
  std::thread a([&] {
    trickle(std::string("POST ") + kRoute + " HTTP/1.1\r\nHost: x\r\nauthx: " + Authx(NowMillis()) +
                "\r\nContent-Length: 100000\r\n\r\n",
            body);
  });
  std::thread d([&] { trickle(std::string("POST ") + kRoute + " HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", small); });
  // The header field never gets its line end, so the server is kept waiting inside the header
  // section.
  std::thread b([&] { trickle("GET /v HTTP/1.1\r\nX-Slow: ", header); });
  // Gives the three slow requests time to reach the server before the ordinary one is sent.
  std::this_thread::sleep_for(1s);
  auto r = server_->Tcp().Get("/v/api/v9/x");  // the others do not wait on them
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 501);
  a.join();
  b.join();
  d.join();
  EXPECT_TRUE(body.starts_with("HTTP/1.1 408")) << body;
  EXPECT_TRUE(small.starts_with("HTTP/1.1 408")) << small;
  EXPECT_TRUE(header.starts_with("HTTP/1.1 408")) << header;
}

TEST_F(AttackTest, PipelinedRequestsAllGetAnswersInOrder) {
  bool closed = false;
  // All three requests go out in one write. Only the last asks for the connection to be closed,
  // which lets the read end before its full wait.
  const std::string answer = Exchange(Port(),
                                      "GET /v/api/v9/first HTTP/1.1\r\nHost: x\r\n\r\n"
                                      "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                                      "GET /v/api/v9/last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                      closed);
  // The middle request has a different answer, so it separates the two 501s. If one of those were
  // missing, find and rfind would give the same position and one of the comparisons below would
  // fail.
  const auto first = answer.find("501 Not Implemented"), second = answer.find("301 Moved"),
             third = answer.rfind("501 Not Implemented");
  ASSERT_NE(first, std::string::npos) << answer;
  // npos is the largest value and would pass the first comparison. The third position needs no
  // such check, as rfind succeeds wherever find did.
  ASSERT_NE(second, std::string::npos) << answer;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_TRUE(closed);
}

TEST_F(AttackTest, IPv6LoopbackIsServed) {
  RawSocket s = RawSocket::Tcp6(Port());
  if (!s.Connected()) GTEST_SKIP() << "no ::1 on this machine";
  s.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  EXPECT_TRUE(s.ReadUntilClosed(3s, closed).starts_with("HTTP/1.1 301"));
}

TEST_F(AttackTest, SignatureStampsFarFromNowAreRefused) {
  // The current time minus this value does not fit in 64 signed bits, so a plain subtraction would
  // overflow; the stamp must still be refused.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Stamps are in milliseconds. A year is 31,536,000,000 of them, too many for 32 bits, hence the
  // LL on its first factor.
  struct Case {
    const char* name;
    std::string authx;
    const char* want;
  } cases[] = {
      {"now", Authx(NowMillis()), kAuthFailed},  // past the signature, stopped by the login
      {"an hour ahead", Authx(NowMillis() + 3600 * 1000), kInvalidSign},
      {"a year ahead", Authx(NowMillis() + 365LL * 24 * 3600 * 1000), kInvalidSign},
      {"an hour ago", Authx(NowMillis() - 3600 * 1000), kInvalidSign},
      {"lowest 64-bit", Authx(kMin), kInvalidSign},
      {"highest 64-bit", Authx(kMax), kInvalidSign},
      {"as a decimal", "nonce=123456.0&timestamp=" + std::to_string(NowMillis()) + ".0&sign=x", kInvalidSign},
  };
  auto c = server_->Tcp();
  for (const auto& k : cases) {
    // The body is empty because Authx signs an empty one.
    auto r = c.Post(kRoute, {{"authx", k.authx}}, "", "application/json");
    ASSERT_TRUE(r) << k.name;
    EXPECT_THAT(r->body, HasSubstr(k.want)) << k.name;
  }
}

// Through the real configuration path: log level "debug" turns the check off
// and says so in the log at start-up; any other level keeps it.
TEST(SignatureSwitch, DebugLevelTurnsTheCheckOffWithAWarning) {
  // "info" is the counterpart: without it, a server that never checked signatures would pass.
  for (const char* level : {"debug", "info"}) {
    TempDir dir;
    zelk::testing::Standin platform(DefaultScenario());
    Server server(dir, Options(platform, {"-log-level", level}));
    ASSERT_TRUE(server.WaitReady()) << server.Log();
    // Sent without "authx", so it can reach the login check only when the signature check is off.
    auto r = server.Tcp().Post(kRoute, "", "application/json");
    ASSERT_TRUE(r);
    const bool off = std::string(level) == "debug";
    EXPECT_THAT(r->body, HasSubstr(off ? kAuthFailed : kInvalidSign)) << level;
    const bool warned = server.Log().find("request signature check is off") != std::string::npos;
    EXPECT_EQ(warned, off) << level;
  }
}

// The diagnostic page has no login: its socket must be bound to loopback,
// whatever address a client would use.
TEST(DiagnosticListener, IsBoundToLoopbackOnly) {
  TempDir dir;
  const int debugPort = testsupport::FreePort();
  zelk::testing::Standin platform(DefaultScenario());
  Server server(dir, Options(platform, {"-debug-port", std::to_string(debugPort)}));
  ASSERT_TRUE(server.WaitReady());
  // The debug port is polled on its own, since readiness of the server does not show that this
  // second listener is open.
  ASSERT_TRUE(testsupport::Eventually([&] { return testsupport::TcpPortOpen(debugPort); }, 10s));
  // The kernel's own table: the listening socket's local address.
  std::ifstream tcp("/proc/net/tcp");
  std::string line, local;
  char hexPort[8];
  // The table writes ports as four upper-case hex digits, so 8080 becomes ":1F90". With the final
  // zero that takes 6 of the 8 bytes.
  std::snprintf(hexPort, sizeof hexPort, ":%04X", debugPort);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, address, remote, state;
    in >> slot >> address >> remote >> state;
    // State 0A is a listening socket. The table's heading line has a word in this column and is
    // passed over.
    if (state == "0A" && address.ends_with(hexPort)) local = address;
  }
  EXPECT_EQ(local, std::string("0100007F") + hexPort);  // 127.0.0.1, and no other IPv4 listener
  std::ifstream tcp6("/proc/net/tcp6");
  while (std::getline(tcp6, line)) {
    std::istringstream in(line);
    std::string slot, address, remote, state;
    in >> slot >> address >> remote >> state;
    // A socket that takes both IPv4 and IPv6 is listed here and not in the first table. Without
    // IPv6 the file is absent and the loop does not run.
    EXPECT_FALSE(state == "0A" && address.ends_with(hexPort)) << "an IPv6 listener on the debug port: " << line;
  }
  // And through every non-loopback address the machine has, nobody answers.
  ifaddrs* addrs = nullptr;
  ASSERT_EQ(::getifaddrs(&addrs), 0);
  for (ifaddrs* a = addrs; a; a = a->ifa_next) {
    // An interface may have no address at all, so the null test must come before the family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).starts_with("127.")) continue;
    EXPECT_FALSE(RawSocket::TcpTo(text, debugPort).Connected()) << text;
  }
  ::freeifaddrs(addrs);
  // The page must answer on loopback; otherwise the refusals above would also hold for a listener
  // that serves nobody.
  RawSocket s = RawSocket::Tcp(debugPort);
  s.Send("GET /debug HTTP/1.1\r\nConnection: close\r\n\r\n");
  bool closed = false;
  EXPECT_THAT(s.ReadUntilClosed(3s, closed), HasSubstr("Threads"));
  EXPECT_THAT(server.Proc().Stdout(), HasSubstr("start debug port at : " + std::to_string(debugPort)));
}

}  // namespace
}  // namespace zelk::e2e
