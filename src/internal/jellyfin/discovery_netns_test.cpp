// The discovery responder between two network namespaces that the test makes
// itself (a veth pair, 10.202.0.1 and .2): a player broadcasts the question on
// its side and the responder on the other side answers with its address.
// Needs root and ip(8); skipped where namespaces cannot be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "internal/jellyfin/discovery.h"

namespace zelk::auto_discovery {
namespace {

// Tries fixed paths instead of searching PATH. An empty result keeps VethPair from running any
// command, in its constructor and its destructor alike.
std::string DiscoveryIpProgram() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Two namespaces joined by a veth pair; removed by the destructor.
class VethPair {
 public:
  VethPair() : ip_(DiscoveryIpProgram()) {
    // At most five digits, so that the interface names stay within Linux's limit of 15 characters:
    // process 1234567 gives 34567, hence va34567 and vb34567.
    const std::string tag = std::to_string(::getpid() % 100000);
    a_ = "zjd" + tag + "a";
    b_ = "zjd" + tag + "b";
    // The chain stops at the first failure, and without root no command runs at all. The order
    // matters: both namespaces must exist before the link that joins them, and the link before its
    // addresses.
    ok_ = !ip_.empty() && ::geteuid() == 0 && Ip("netns add " + a_) && Ip("netns add " + b_) &&
          Ip("-n " + a_ + " link add va" + tag + " type veth peer name vb" + tag + " netns " + b_) &&
          Ip("-n " + a_ + " addr add 10.202.0.1/24 broadcast 10.202.0.255 dev va" + tag) &&
          Ip("-n " + b_ + " addr add 10.202.0.2/24 broadcast 10.202.0.255 dev vb" + tag) &&
          Ip("-n " + a_ + " link set va" + tag + " up") && Ip("-n " + b_ + " link set vb" + tag + " up") &&
          Ip("-n " + a_ + " link set lo up") && Ip("-n " + b_ + " link set lo up");
  }
  // Runs the deletions even when Ok() is false, since the chain may have stopped after making one
  // namespace. The veth pair goes away with its namespaces.
  ~VethPair() {
    if (ip_.empty()) return;
    Ip("netns del " + a_);
    Ip("netns del " + b_);
  }
  bool Ok() const { return ok_; }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }

 private:
  bool Ip(const std::string& args) const { return std::system((ip_ + " " + args + " >/dev/null 2>&1").c_str()) == 0; }
  std::string ip_, a_, b_;
  bool ok_ = false;
};

// Moves the calling thread into the namespace.
bool EnterNetns(const std::string& ns) {
  const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  // setns moves only the calling thread, which is why the responder and the player each run on a
  // thread of their own and the test's thread stays where it was.
  const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A player's broadcast of `question` to port 7359; the reply, if any.
std::optional<std::string> Broadcast(const std::string& question) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Linux refuses a send to a broadcast address unless the socket has this option set.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoveryPort);
  ::inet_pton(AF_INET, "10.202.0.255", &to.sin_addr);
  std::optional<std::string> reply;
  // UDP may lose a datagram, so the question is sent up to five times with 400 ms for each reply;
  // an unanswered question therefore takes about 2 seconds.
  for (int attempt = 0; attempt < 5 && !reply; ++attempt) {
    ::sendto(fd, question.data(), question.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 400) == 1) {
      char buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n >= 0) reply = std::string(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

TEST(DiscoveryNetnsTest, APlayerOnTheLanFindsTheServer) {
  // Declared before the responder thread, so the namespaces are removed only after that thread has
  // been stopped and joined.
  VethPair lan;
  if (!lan.Ok()) GTEST_SKIP() << "network namespaces cannot be made here (needs root and ip)";
  // Set once, to false if the namespace cannot be entered or to true from OnListening. If the bind
  // fails neither happens, and the wait of 10 seconds below fails the test.
  std::promise<bool> listening;
  auto ready = listening.get_future();
  std::jthread responder([&](std::stop_token stop) {
    if (!EnterNetns(lan.A())) return listening.set_value(false);
    Options o;
    o.LanIp = "10.202.0.1";
    o.HttpPort = 8096;
    o.ServerId = [] { return Expected<std::string>("srv-guid"); };
    o.ServerName = [] { return Expected<std::string>("nas"); };
    o.ServerLan = [] { return std::string("en-US"); };
    o.ReadDeadline = std::chrono::milliseconds(100);
    o.OnListening = [&](int) { listening.set_value(true); };
    ListenForAutoDiscoveryMessage(stop, o);
  });
  ASSERT_EQ(ready.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(ready.get());

  std::optional<std::string> answered, ignored;
  // Both results are read only after the join. If this thread cannot enter its namespace, answered
  // stays empty and fails the test before the empty ignored could pass for a silent server.
  std::thread player([&] {
    if (!EnterNetns(lan.B())) return;
    answered = Broadcast("who is JellyfinServer?");
    ignored = Broadcast("who is EmbyServer?");
  });
  player.join();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, R"({"Address":"http://10.202.0.1:8096","Id":"srv-guid","Name":" )"
                       "\xF0\x9F\x9B\xAB"
                       R"(HY nas","EndpointAddress":"10.202.0.1"})");
  EXPECT_FALSE(ignored.has_value());
}

}  // namespace
}  // namespace zelk::auto_discovery
