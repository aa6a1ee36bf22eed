// The discovery responder answering a test socket on loopback, with the port,
// the LAN address and the server's facts injected.
#include "internal/jellyfin/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "infra/zlog/zlog.h"
#include "support/tempdir.h"

namespace zelk::auto_discovery {
namespace {

constexpr char kPlane[] = "\xF0\x9F\x9B\xAB";

// A responder on 127.0.0.1 at a free port, stopped by the destructor. Its
// read deadline and join bound are far beyond any test's time-out: a stop
// that did not wake the waiting read would hold the test there.
class LoopbackResponder {
 public:
  explicit LoopbackResponder(Options o) {
    std::promise<int> bound;
    auto port = bound.get_future();
    o.BindAddress = "127.0.0.1";
    o.Port = 0;
    o.ReadDeadline = std::chrono::hours(1);
    o.OnListening = [&bound](int p) { bound.set_value(p); };
    responder_.emplace(std::move(o), std::chrono::hours(1));
    port_ = port.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? port.get() : 0;
  }
  int Port() const { return port_; }

  // Sends one datagram from a fresh socket; the reply, if one comes in time.
  std::optional<std::string> Ask(const std::string& datagram, int waitMs = 1000) const {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    std::optional<std::string> reply;
    if (::poll(&p, 1, waitMs) == 1) {
      char buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n >= 0) reply = std::string(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
  }

 private:
  int port_ = 0;
  std::optional<Responder> responder_;
};

Options Server(const std::string& lan, const std::string& name) {
  Options o;
  o.LanIp = "192.0.2.7";
  o.HttpPort = 8096;
  o.ServerId = [] { return Expected<std::string>("srv-guid"); };
  o.ServerName = [name] { return Expected<std::string>(name); };
  o.ServerLan = [lan] { return lan; };
  return o;
}

TEST(DiscoveryTest, AnswersTheQuestionAndNothingElse) {
  LoopbackResponder r(Server("en-US", "nas"));
  ASSERT_NE(r.Port(), 0);
  const std::string want = std::string(R"({"Address":"http://192.0.2.7:8096","Id":"srv-guid","Name":" )") + kPlane +
                           R"(HY nas","EndpointAddress":"192.0.2.7"})";
  struct Case {
    std::string datagram;
    bool answered;
  };
  const Case cases[] = {
      {"who is JellyfinServer?", true},
      {"WHO IS JELLYFINSERVER?", true},
      {"hello, who is jellyfinserver? anyone", true},
      {"who is EmbyServer?", false},
      {"who is JellyfinServer", false},
      {std::string(1019, 'x') + "who is JellyfinServer?", false},  // past the first 1024 bytes
      {std::string(1000, 'x') + "who is JellyfinServer?" + std::string(100, 'x'), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.datagram.substr(0, 40));
    const auto reply = r.Ask(tc.datagram, tc.answered ? 2000 : 300);
    if (tc.answered) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(*reply, want);
    } else {
      EXPECT_FALSE(reply.has_value());
    }
  }
}

TEST(DiscoveryTest, NamesArePrefixedByLanguageAndCutToTenCharacters) {
  struct Case {
    std::string lan, name, want;
  };
  const Case cases[] = {
      {"zh-CN", "一二三四五六七八九十十一十二", std::string(" ") + kPlane + "Dovaro影视 一二三四五六七八九十"},
      {"en-US", "abcdefghijklmnop", std::string(" ") + kPlane + "HY abcdefghij"},
      {"zh-TW", "short", std::string(" ") + kPlane + "HY short"},
      {"en-US", std::string(12, 'a').replace(0, 1, kPlane), std::string(" ") + kPlane + "HY " + kPlane + "aaaaaaaaa"},
      {"en-US", "", std::string(" ") + kPlane + "HY "},
  };
  for (const auto& tc : cases) EXPECT_EQ(DiscoveryName(tc.lan, tc.name), tc.want) << tc.name;
  // Without a LAN address the endpoint is left out.
  EXPECT_EQ(DiscoveryReply("", 5666, "i", "n"), R"({"Address":"http://:5666","Id":"i","Name":"n"})");
}

TEST(DiscoveryTest, NoReplyWithoutServerIdAndNoListeningWithoutAddress) {
  Options failing = Server("en-US", "nas");
  failing.ServerId = [] { return Expected<std::string>(Fail("server id not found")); };
  LoopbackResponder r(failing);
  ASSERT_NE(r.Port(), 0);
  EXPECT_FALSE(r.Ask("who is JellyfinServer?", 300).has_value());

  // No address, or a port in use: the responder returns at once.
  for (int port : {0, r.Port()}) {
    Options o = Server("en-US", "nas");
    if (port == 0) o.LanIp.clear();
    o.BindAddress = "127.0.0.1";
    o.Port = port;
    bool listened = false;
    o.OnListening = [&](int) { listened = true; };
    ListenForAutoDiscoveryMessage(std::stop_token{}, o);
    EXPECT_FALSE(listened) << port;
  }
}

TEST(DiscoveryTest, BindFailureNamesTheAddressAndPort) {
  LoopbackResponder r(Server("en-US", "nas"));
  ASSERT_NE(r.Port(), 0);
  // The failure goes to the process log, sent to a file of the test's own.
  static const testsupport::TempDir dir;
  const std::string path = dir / "discovery.log";
  if (zlog::Logger::Default().Path() != path) {
    ASSERT_TRUE(zlog::Logger::Default().Open(path, zlog::RotationOptions{.maxBytes = 0}));
  }
  const auto before = testsupport::ReadFile(path).size();
  Options o = Server("en-US", "nas");
  o.BindAddress = "127.0.0.1";
  o.Port = r.Port();
  ListenForAutoDiscoveryMessage(std::stop_token{}, o);
  EXPECT_NE(testsupport::ReadFile(path).substr(before).find(
                fmt::format("Failed to bind to address: udp 127.0.0.1:{}: {}", r.Port(), std::strerror(EADDRINUSE))),
            std::string::npos);
}

}  // namespace
}  // namespace zelk::auto_discovery
