// The web kit's middleware: the recovery step that turns a failing handler
// into the kit's envelope, and the client address of a request. The
// request-signature check is in sign.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/httpserver/context.h"
#include "infra/syncx/bound.h"

namespace zelk::middleware {

// The kit's envelope: {"code", "msg", "data"} in that order, data null.
nlohmann::ordered_json ApiResult(std::int64_t code, const std::string& msg);

// Runs the rest of the chain; a failure that escapes it is answered with
// HTTP 200 and ApiResult:
//   a thrown text                       -> 1001 and the text
//   a BizError                          -> its code and message
//   an exception whose text is a status -> that status and its reason phrase
//   any other exception                 -> logged, 1001 "System busy, please retry later."
//   anything else                       -> 1001 "System busy, please retry later."
void ExceptionHandler(httpserver::Context& c);

// The reason phrase of a standard HTTP status, empty when unknown.
std::string StatusText(int status);

// This machine's interface addresses, read again at most every few seconds:
// only requests that carry forwarding headers from a peer off the loopback
// ask. The process keeps one bound while it serves; without a binding
// ClientIP reads the list at each such request. Thread-safe.
class InterfaceAddresses {
 public:
  // Whether `address` (`family` AF_INET: its first 4 bytes; AF_INET6: all
  // 16) is one of them.
  bool Contains(int family, const unsigned char* address);

 private:
  struct Address {
    int family = 0;
    std::array<unsigned char, 16> bytes{};
  };
  std::mutex mu_;
  // Guarded by mu_:
  std::vector<Address> own_;
  std::chrono::steady_clock::time_point readAt_{};
};

// The list ClientIP uses for as long as the binding lives (syncx::Bound).
using InterfaceAddressesBinding = syncx::Bound<InterfaceAddresses>::Binding;
InterfaceAddressesBinding BindInterfaceAddresses(InterfaceAddresses& addresses);

// The list and its binding, as the process keeps them.
using BoundInterfaceAddresses = syncx::BoundObject<InterfaceAddresses, BindInterfaceAddresses>;

// The client's address: the connection's peer (empty on the unix socket).
// When the peer is this machine (a loopback address or one of its
// interfaces' addresses), the request came through the platform's proxy,
// and the last entry of the last "X-Forwarded-For" field, else "X-Real-IP",
// is the client when it is an address. From any other peer those headers
// are ignored, so a client cannot choose the address it is counted under.
std::string ClientIP(const httpserver::Context& c);

// Whether `address` (as ClientIP answers it) is this machine's: a loopback
// address or one of its interfaces'. Such an address stands for every client
// that reaches the server through the proxy without naming itself.
bool IsThisMachine(std::string_view address);

}  // namespace zelk::middleware
