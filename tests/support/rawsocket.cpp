/*
 * Opens blocking stream sockets over IPv4, IPv6 or a Unix path and moves raw bytes through them. A
 * failed connect doesn't throw but shows in connected_, so callers ask Connected() first. Both
 * readers poll in short slices to keep to their deadline, and the descriptor belongs to one object
 * until Close.
 */
#include "support/rawsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace zelk::testsupport {

RawSocket RawSocket::Tcp(int port) {
  return TcpTo("127.0.0.1", port);
}
RawSocket RawSocket::Tcp6(int port) {
  return TcpTo("::1", port);
}

RawSocket RawSocket::TcpTo(const std::string& address, int port) {
  sockaddr_in a4{};
  sockaddr_in6 a6{};
  // Text that parses as IPv4 settles the family; anything else is tried as IPv6, and a host name
  // ends up unconnected.
  if (::inet_pton(AF_INET, address.c_str(), &a4.sin_addr) == 1) {
    RawSocket s(::socket(AF_INET, SOCK_STREAM, 0));
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<std::uint16_t>(port));
    s.connected_ = ::connect(s.fd_, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;
    return s;
  }
  RawSocket s(::socket(AF_INET6, SOCK_STREAM, 0));
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(static_cast<std::uint16_t>(port));
  s.connected_ = ::inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) == 1 &&
                 ::connect(s.fd_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
  return s;
}

RawSocket RawSocket::Unix(const std::string& path) {
  RawSocket s(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  s.connected_ = ::connect(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  return s;
}

// The source is left with -1, so its destructor doesn't close the descriptor that moved here.
RawSocket::RawSocket(RawSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}

RawSocket::~RawSocket() {
  Close();
}

void RawSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, such as the destructor's, do nothing.
  fd_ = -1;
}

bool RawSocket::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into a false return instead of a SIGPIPE that would
    // end the test process. One send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawSocket::ReadUntilClosed(std::chrono::milliseconds deadline, bool& closed) {
  std::string out;
  closed = false;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An orderly end (0) and an error such as a reset (-1) both count as closed.
    if (n <= 0) {
      closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string RawSocket::Read(std::size_t want, std::chrono::milliseconds deadline) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    // Never asks for more than is missing, so later bytes stay in the socket for the next read:
    // with 5000 wanted and 4096 read, it asks for 904.
    const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace zelk::testsupport
