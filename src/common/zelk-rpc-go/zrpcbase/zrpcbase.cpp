/*
 * Carries packets over unix stream sockets, with many calls sharing one connection.
 * ConnectionTable finds or dials the connection for a service id. SendInSync registers a slot
 * under the call's session id, writes the packet and waits, while the connection's own thread
 * reads replies and hands them to the slot with the same id. socketMtx_ keeps packets from mixing
 * on the wire, and chansMtx_ guards the slots. When the reading thread ends, it fails the calls
 * still waiting, and the table dials anew at the next request for that id.
 */
#include "common/zelk-rpc-go/zrpcbase/zrpcbase.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace zelk::zrpcbase {
namespace {

// Reasons in the lower-case form the platform's tools print.
std::string Reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

void Print(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Reads exactly out.size() bytes. 1: done; 0: the stream ended; -1: error
// (errno kept).
int ReadFull(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return 0;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return 1;
}

}  // namespace

// Eight random bytes become 16 hex digits, high half first: 0xa7 gives a7. An empty string means
// that getrandom failed, and callers must check for it.
std::string GenerateId() {
  unsigned char raw[8];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t r = ::getrandom(raw + got, sizeof raw - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    got += static_cast<std::size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// ---- RpcConnection ---------------------------------------------------------

Expected<std::shared_ptr<RpcConnection>> RpcConnection::Dial(const zrpcsrv::ServiceInfo& info) {
  const std::string prefix = fmt::format("dial unix {}: ", info.UDS);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must keep room for a final zero byte, which the zeroed addr supplies, so a path that
  // would fill it is refused.
  if (info.UDS.empty() || info.UDS.size() >= sizeof addr.sun_path) {
    return Fail(prefix + "connect: invalid argument");
  }
  std::memcpy(addr.sun_path, info.UDS.data(), info.UDS.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(prefix + "socket: " + Reason(errno));
  // A unix connect blocks only while the listener's backlog is full; bound it.
  timeval tv{static_cast<time_t>(kDialTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since close may change errno.
    int err = errno;
    ::close(fd);
    return Fail(prefix + "connect: " + Reason(err));
  }
  // A zero timeout switches the send limit off again; from here on WriteAll bounds the writes
  // itself with poll.
  tv = timeval{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return std::shared_ptr<RpcConnection>(new RpcConnection(info, fd));
}

// The thread starts during construction, so ReceiveLoop may rely only on members initialised
// before reader_.
RpcConnection::RpcConnection(zrpcsrv::ServiceInfo info, int fd)
    : srvInfo_(std::move(info)), fd_(fd), reader_([this] { ReceiveLoop(); }) {}

RpcConnection::~RpcConnection() {
  // The order matters: the cleared flag keeps ReceiveLoopBody from printing the break as an error,
  // shutdown wakes a blocked recv, and join waits for the thread. Closing comes last, so the
  // descriptor number cannot be reused while the thread still reads from it.
  connected_.store(false);
  ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

std::shared_ptr<RpcConnection::Slot> RpcConnection::AddChannel(std::uint64_t sessionId) {
  std::lock_guard lock(chansMtx_);
  // CloseChannels sets this flag under the same lock. A call that passed the connected_ check just
  // before the end gets nullptr here, not a slot that nobody would complete.
  if (channelsClosed_) return nullptr;
  auto slot = std::make_shared<Slot>();
  channels_[sessionId] = slot;
  return slot;
}

void RpcConnection::RemoveChannel(std::uint64_t sessionId) {
  std::lock_guard lock(chansMtx_);
  channels_.erase(sessionId);
}

void RpcConnection::CloseChannels() {
  connected_.store(false);
  std::lock_guard lock(chansMtx_);
  channelsClosed_ = true;
  // No reply can come any more: fail every waiting call now rather than let
  // it sit out its time limit.
  for (auto& [id, slot] : channels_) {
    slot->closed = true;
    slot->cv.notify_all();
  }
  channels_.clear();
}

Status RpcConnection::WriteAll(std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    // A limit of zero or less leaves -1, which makes poll wait without bound. Otherwise the time
    // left is worked out anew in each round, and less than a whole millisecond counts as expired.
    int wait = -1;
    if (limit.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail("ZRPC write error");
      wait = static_cast<int>(std::min<long long>(left.count(), 1'000'000'000));
    }
    pollfd p{fd_, POLLOUT, 0};
    int pr = ::poll(&p, 1, wait);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return Fail("ZRPC write error");
    // poll promises only some room, so MSG_DONTWAIT keeps a large send from blocking past the
    // deadline. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail("ZRPC write error");
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

Expected<std::unique_ptr<zrpcpacket::Packet>> RpcConnection::SendInSync(std::uint64_t sessionId, std::string_view bytes,
                                                                        std::chrono::milliseconds limit) {
  std::shared_ptr<Slot> slot;
  {
    std::unique_lock socketLock(socketMtx_);
    if (!connected_.load()) return Fail("ZRPC connection closed");
    // The slot exists before the packet leaves, so the reply cannot arrive
    // ahead of it.
    slot = AddChannel(sessionId);
    if (!slot) return Fail("ZRPC connection closed");
    if (auto w = WriteAll(bytes, limit); !w) {
      // A partial packet leaves the stream unusable for everybody.
      connected_.store(false);
      ::shutdown(fd_, SHUT_RDWR);
      // The shutdown also ends the reading thread's recv, and its exit fails the other waiting
      // calls.
      socketLock.unlock();
      RemoveChannel(sessionId);
      return std::unexpected(w.error());
    }
  }

  std::unique_lock lock(chansMtx_);
  // The reply may be in the slot already. The wait tests this condition before sleeping, so a
  // notification sent earlier is not lost.
  auto ready = [&] { return slot->packet != nullptr || slot->closed; };
  if (limit.count() > 0) {
    if (!slot->cv.wait_for(lock, limit, ready)) {
      // A reply that comes later finds no slot, and ReceiveLoopBody prints a line and drops it.
      channels_.erase(sessionId);
      return Fail("ZRPC read timeout");
    }
  } else {
    slot->cv.wait(lock, ready);
  }
  channels_.erase(sessionId);
  if (slot->packet) return std::move(slot->packet);
  return Fail("ZRPC connection closed");
}

void RpcConnection::ReceiveLoop() {
  ::pthread_setname_np(::pthread_self(), "zrpc-recv");
  // An exception leaving the thread function would end the process; caught here, it ends just this
  // connection.
  try {
    ReceiveLoopBody();
  } catch (const std::exception& e) {
    Print(fmt::format("Received error: {}\n", e.what()));
  }
  ::shutdown(fd_, SHUT_RDWR);
  CloseChannels();
}

void RpcConnection::ReceiveLoopBody() {
  const bool command = srvInfo_.Type != 0;
  const std::size_t headerLength = command ? zrpcpacket::kCommandReplyHeaderSize : zrpcpacket::kRpcHeaderSize;
  std::string header(headerLength, '\0');
  while (connected_.load()) {
    if (ReadFull(fd_, header.data(), headerLength) != 1) return;
    auto packet = zrpcpacket::NewReplyPacket(command);
    // After a bad header the start of the next packet is unknown, so the connection is given up.
    if (auto h = packet->UnserializeHeader(header); !h) {
      Print(fmt::format("Received error: {}\n", h.error().Text()));
      return;
    }
    const std::uint64_t length = packet->BodyLength();
    if (length > kMaxBodyLength) {
      Print(fmt::format("Received error: body length {} exceeds {}\n", length, kMaxBodyLength));
      return;
    }
    std::string body(static_cast<std::size_t>(length), '\0');
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t want = std::min(kReadChunk, body.size() - at);
      ssize_t r = ::recv(fd_, body.data() + at, want, 0);
      if (r > 0) {
        at += static_cast<std::size_t>(r);
      } else if (r == 0) {
        return;
      } else if (errno != EINTR) {
        if (connected_.load()) Print(fmt::format("Received error: {}\n", Reason(errno)));
        return;
      }
    }
    // The body has been read in full, so the stream stands at the next header and reading can go
    // on.
    if (auto b = packet->UnserializeBody(std::move(body)); !b) {
      Print(fmt::format("[ZRPC] UnserializeBody error, '{}'\n", b.error().Text()));
      continue;
    }
    const std::uint64_t session = packet->SessionId();
    std::lock_guard lock(chansMtx_);
    auto it = channels_.find(session);
    if (it == channels_.end()) {
      Print(fmt::format("[ZRPC] not found session {}\n", session));
      continue;
    }
    it->second->packet = std::move(packet);
    it->second->cv.notify_all();
    // The waiting call holds the slot by its own shared pointer, so removing the entry does not
    // free it.
    channels_.erase(it);
  }
}

// ---- ConnectionTable -------------------------------------------------------

Expected<std::shared_ptr<RpcConnection>> ConnectionTable::NewRpcConnection(std::string_view id) {
  {
    std::shared_lock lock(mu_);
    auto it = connections_.find(id);
    if (it != connections_.end() && it->second->Connected()) return it->second;
  }
  std::shared_ptr<RpcConnection> dead;  // destroyed (joined) after the lock is released
  std::unique_lock lock(mu_);
  // Looked up again because another thread may have dialled between the two locks.
  auto it = connections_.find(id);
  if (it != connections_.end()) {
    if (it->second->Connected()) return it->second;
    dead = std::move(it->second);
    connections_.erase(it);
  }
  // The exclusive lock is held through the dial, so two callers cannot open two connections for
  // one id; other lookups wait until it ends.
  auto info = registry_.GetServiceInfo(id);
  if (!info) return Fail(fmt::format("ZRPC service id '{}' not found", id));
  auto conn = RpcConnection::Dial(*info);
  if (!conn) return std::unexpected(conn.error());
  connections_.emplace(std::string(id), *conn);
  return *conn;
}

}  // namespace zelk::zrpcbase
