// Connections to platform services. Each connection is one unix stream
// socket with exactly one receiving thread; any number of threads may call on
// it at once: a call registers a reply slot under its packet's session id,
// writes its packet whole (packets never interleave), and waits for the
// receiving thread to hand it the reply with that session id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/zelk-rpc-go/zrpcpacket/zrpcpacket.h"
#include "common/zelk-rpc-go/zrpcsrv/zrpcsrv.h"
#include "infra/errors/errors.h"

namespace zelk::zrpcbase {

// Replies larger than this are refused and their connection dropped: a peer
// must not make us allocate whatever its header claims.
inline constexpr std::uint64_t kMaxBodyLength = 64ull << 20;
// Bodies are read in pieces of at most this size.
inline constexpr std::size_t kReadChunk = 262144;
// A dial that the service does not accept within this time fails.
inline constexpr std::chrono::seconds kDialTimeout{5};

// 8 random bytes as 16 lower-case hex digits; empty when the system's random
// source fails.
std::string GenerateId();

class RpcConnection {
 public:
  // Dials `info.UDS` and starts the receiving thread. The dial failure text
  // is returned unchanged ("dial unix <path>: connect: <reason>").
  static Expected<std::shared_ptr<RpcConnection>> Dial(const zrpcsrv::ServiceInfo& info);

  // Wakes the receiving thread by shutting the socket down, joins it, then
  // closes the socket (only the owner closes, so the descriptor is never
  // reused while the thread may still read from it).
  ~RpcConnection();
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;

  const zrpcsrv::ServiceInfo& SrvInfo() const { return srvInfo_; }
  bool Connected() const { return connected_.load(); }

  // Writes `bytes` (one whole packet whose session id is `sessionId`) and
  // waits for the reply. `limit` bounds the write and the wait; zero means no
  // limit. Errors: "ZRPC connection closed" (before or while waiting),
  // "ZRPC write error" (the connection is then dead), "ZRPC read timeout"
  // (a later reply is dropped).
  Expected<std::unique_ptr<zrpcpacket::Packet>> SendInSync(std::uint64_t sessionId, std::string_view bytes,
                                                           std::chrono::milliseconds limit);

 private:
  struct Slot {
    std::unique_ptr<zrpcpacket::Packet> packet;  // guarded by chansMtx_
    bool closed = false;                         // guarded by chansMtx_
    std::condition_variable cv;
  };

  RpcConnection(zrpcsrv::ServiceInfo info, int fd);
  void ReceiveLoop();
  void ReceiveLoopBody();
  // Marks the connection dead and wakes every waiting call.
  void CloseChannels();
  std::shared_ptr<Slot> AddChannel(std::uint64_t sessionId);
  void RemoveChannel(std::uint64_t sessionId);
  Status WriteAll(std::string_view bytes, std::chrono::milliseconds limit);

  const zrpcsrv::ServiceInfo srvInfo_;
  const int fd_;
  std::atomic<bool> connected_{true};

  std::mutex socketMtx_;  // held while one packet is written; before chansMtx_

  std::mutex chansMtx_;
  // The pending table and its closed flag; guarded by chansMtx_.
  std::map<std::uint64_t, std::shared_ptr<Slot>> channels_;
  bool channelsClosed_ = false;

  std::thread reader_;  // last member: starts after everything it reads exists
};

// Connections by service id, made on first use. A connection that has died
// (its reader ended or a write failed) is replaced by a fresh dial on the next
// call. Thread-safe.
class ConnectionTable {
 public:
  // `registry` must outlive the table.
  explicit ConnectionTable(const zrpcsrv::ServiceRegistry& registry) : registry_(registry) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // The live connection of `id`, dialling when there is none. Fails with
  // "ZRPC service id '<id>' not found" for an unregistered id, without any
  // socket activity.
  Expected<std::shared_ptr<RpcConnection>> NewRpcConnection(std::string_view id);

 private:
  const zrpcsrv::ServiceRegistry& registry_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<RpcConnection>, std::less<>> connections_;  // guarded by mu_
};

}  // namespace zelk::zrpcbase
