/*
 * Answers a UDP question with a JSON text that holds the server's address, id and name. Responder
 * runs ListenForAutoDiscoveryMessage on its own thread; that loop binds the socket, waits on it
 * together with an eventfd, and passes the sender of a matching datagram to RespondToV2Message,
 * which replies from the same socket. Id, name and language are fetched through the Options
 * callables for each question, while ServerOptions fixes the LAN address once.
 */
#include "internal/jellyfin/discovery.h"

#include <arpa/inet.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "infra/textx/textx.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/server/server.h"
#include "internal/jellyfin/svc/genre_table.h"
#include "internal/util/network.h"

namespace zelk::auto_discovery {
namespace {

constexpr std::size_t kDatagramLimit = 1024;
// Must stay in lower case: IsDiscoveryQuestion lowers the datagram, not this text.
constexpr std::string_view kQuestion = "who is jellyfinserver?";

// The responder's own messages go to standard error with a date and time,
// not to the server's log file.
template <typename... Args>
void DiscoveryStderr(fmt::format_string<Args...> format, Args&&... args) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::cerr << fmt::format("{:%Y/%m/%d %H:%M:%S} ", local) << fmt::format(format, std::forward<Args>(args)...) << '\n';
}

// The first `count` UTF-8 characters of `text`; a broken sequence counts as
// one character per byte.
std::string FirstCharacters(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xE5 >> 4 is 0xE, so 3 bytes; 0xF0 >> 3 is 0x1E, so 4. A
    // stray continuation byte such as 0x9F matches no pattern and counts as 1.
    const std::size_t len = lead < 0x80           ? 1
                            : (lead >> 5) == 0x6  ? 2
                            : (lead >> 4) == 0xE  ? 3
                            : (lead >> 3) == 0x1E ? 4
                                                  : 1;
    std::size_t step = 1;
    // A sequence cut off by the end of the text, or holding a byte not of the form 10xxxxxx, steps
    // by one byte, so i never passes the end.
    if (len > 1 && i + len <= text.size()) {
      step = len;
      for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) step = 1;
    }
    i += step;
  }
  return text.substr(0, i);
}

// Owns one descriptor and closes it at the end of the scope; the listener keeps its eventfd in one
// too. Copying is deleted because two owners would close the same number twice.
class UdpSocket {
 public:
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void RespondToV2Message(const Options& o, int fd, const sockaddr_in& sender) {
  auto id = o.ServerId ? o.ServerId() : Expected<std::string>(Fail("no server id source"));
  if (!id) {
    DiscoveryStderr("Error getting server ID: {}", id.error().Text());
    return;
  }
  auto name = o.ServerName ? o.ServerName() : Expected<std::string>(Fail("no server name source"));
  if (!name) return;
  const std::string reply =
      DiscoveryReply(o.LanIp, o.HttpPort, *id, DiscoveryName(o.ServerLan ? o.ServerLan() : "", *name));
  if (::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&sender), sizeof sender) < 0) {
    DiscoveryStderr("Error sending response: {}", std::strerror(errno));
  }
}

}  // namespace

bool IsDiscoveryQuestion(std::string_view datagram) {
  return textx::AsciiLower(datagram).find(kQuestion) != std::string::npos;
}

std::string DiscoveryName(const std::string& lan, const std::string& name) {
  // Only the exact text "zh-CN" selects the first prefix; "zh-TW" gets the second. The first
  // literal is split because D is a hex digit and would be read as part of the \xAB escape.
  const char* prefix = lan == "zh-CN" ? " \xF0\x9F\x9B\xAB"
                                        "Dovaro\xE5\xBD\xB1\xE8\xA7\x86 "
                                      : " \xF0\x9F\x9B\xABHY ";
  return prefix + FirstCharacters(name, 10);
}

std::string DiscoveryReply(const std::string& lanIp, std::int64_t httpPort, const std::string& id,
                           const std::string& name) {
  nlohmann::ordered_json j{{"Address", fmt::format("http://{}:{}", lanIp, httpPort)}, {"Id", id}, {"Name", name}};
  if (!lanIp.empty()) j["EndpointAddress"] = lanIp;
  // Names come from the server row: invalid UTF-8 is replaced, never refused.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void ListenForAutoDiscoveryMessage(std::stop_token stop, const Options& o) {
  if (o.LanIp.empty()) {
    zlog::Error("No local IP address found, not listening for auto discovery messages");
    return;
  }
  UdpSocket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.Port));
  if (sock.fd() < 0 || ::inet_pton(AF_INET, o.BindAddress.c_str(), &addr.sin_addr) != 1 ||
      ::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // The address and port say which listener failed: another responder on
    // the machine holds the port more often than anything else goes wrong.
    zlog::Error("Failed to bind to address: udp {}:{}: {}", o.BindAddress, o.Port, std::strerror(errno));
    return;
  }
  // With port 0 the kernel picks the port at bind, so the real one has to be read back before it
  // is reported.
  socklen_t len = sizeof addr;
  ::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  if (o.OnListening) o.OnListening(ntohs(addr.sin_port));
  // A stop wakes the wait at once, so that its owner's join is not held
  // back for a read deadline.
  UdpSocket wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Runs at once if the stop was requested before this line. Declared after wake, it is destroyed
  // first, so it cannot write to a closed descriptor. If eventfd failed, poll ignores the negative
  // descriptor and a stop is noticed only when ReadDeadline runs out.
  std::stop_callback onStop(stop, [fd = wake.fd()] {
    const std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  });
  // With 1019 bytes ahead of the question only 5 of its 22 characters fit, so it goes unanswered;
  // with 1000 ahead it fits whole.
  char buf[kDatagramLimit];
  while (!stop.stop_requested()) {
    pollfd p[2] = {{sock.fd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(o.ReadDeadline.count()));
    // The eventfd is never read: its wake-up leads back to the loop condition, which then sees the
    // stop. A datagram that is ready together with the stop is still handled first.
    if (ready == 0 || (ready < 0 && errno == EINTR) || (ready > 0 && (p[0].revents & POLLIN) == 0)) continue;
    sockaddr_in sender{};
    socklen_t senderLen = sizeof sender;
    // A longer datagram is cut to the buffer; the rest is dropped.
    const ssize_t n =
        ready < 0 ? -1 : ::recvfrom(sock.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sender), &senderLen);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        DiscoveryStderr("Error reading from UDP: {}", std::strerror(errno));
      continue;
    }
    if (IsDiscoveryQuestion(std::string_view(buf, static_cast<std::size_t>(n)))) {
      RespondToV2Message(o, sock.fd(), sender);
    }
  }
  DiscoveryStderr("Shutting down listener");
}

Options ServerOptions(std::int64_t httpPort) {
  Options o;
  o.LanIp = util::GetFastestLocalPrivateIp();
  if (o.LanIp.empty()) o.LanIp = util::GetLocalPrivateIp();
  o.HttpPort = httpPort;
  o.ServerId = [] { return server::GetId(); };
  o.ServerName = [] { return server::GetName(); };
  o.ServerLan = [] { return svc::ServerLan(); };
  return o;
}

// The options move into the thread's callable, so the reference given to the listener stays valid
// for its whole run, whatever the caller does with its own copy.
Responder::Responder(Options options, std::chrono::milliseconds joinBound)
    : thread_("jf-discovery", joinBound,
              [options = std::move(options)](std::stop_token stop) { ListenForAutoDiscoveryMessage(stop, options); }) {}

}  // namespace zelk::auto_discovery
