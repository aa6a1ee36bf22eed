// Exchanges with the media service whose answers go straight to a client:
// the range download, the pass-through and the relay of playlists and
// segments.
//
// One thread ("mediasrv-relay") of the process's MediaRelay drives every
// exchange on libcurl's multi interface; the handler that starts one returns at once and the engine
// writes the answer as it arrives (Context::Defer), so a slow service or a
// slow client holds no handler thread. Back-pressure runs both ways: bytes
// are read from the service only as the client takes them (at most
// kRelayBuffer held per exchange besides curl's own buffer), and the engine
// asks for the next piece only once the previous one was written. A client
// that goes away, or the end of the answer, ends the exchange and closes its
// connection to the service (a kept connection stays for reuse when the
// answer was complete).
//
// All functions are thread-safe.
#pragma once

#include <sys/socket.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/httpserver/context.h"
#include "infra/syncx/bound.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/util/localhttp.h"

namespace zelk::mediasrv {

inline constexpr std::size_t kRelayBuffer = 64 * 1024;

struct UpstreamRequest {
  std::string method = "GET";  // GET, HEAD or POST
  std::string url{};
  std::string unixSocket{};    // empty: connect to the URL's host
  util::Headers headers{};     // sent as given
  std::string body{};          // POST only
  bool noContentType = false;  // POST without any Content-Type
  // Keep the connection for later exchanges (closed after 60 s idle).
  bool reuseConnection = false;
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  // A transfer that moves no byte for this long (while the client takes
  // them) is cut.
  std::chrono::seconds stallTimeout = std::chrono::seconds(300);
  // The whole exchange, for answers collected whole; 0: none.
  std::chrono::milliseconds totalTimeout{0};
  // Answers larger than this (by their Content-Length, or as they arrive)
  // are cut; 0: no limit.
  std::uint64_t maxBody = 0;
  // Called for every address a connection is about to be opened to (each
  // address of a name, each redirect); false refuses it. Unset: all.
  std::function<bool(const sockaddr* address)> allowAddress{};
};

// The service's final status and header lines, names as sent.
struct UpstreamHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::uint64_t> ContentLength() const;
  std::string ContentType() const;
};

// How the client's answer is made from the service's. Each runs on the relay
// thread, at most once, and must not block.
struct RelayAnswer {
  // Streamed answers: the client's head from the service's. The body follows
  // as it arrives, with the service's length when it gave one; HEAD requests
  // and empty bodies send none.
  std::function<void(const UpstreamHead& from, httpserver::Head& to)> shape;
  // Answers collected whole (at most `collectLimit` bytes): the client's
  // whole answer from the service's. Set instead of `shape`.
  std::function<void(const UpstreamHead& from, std::string body, httpserver::Head& to, std::string& out)> collect;
  std::size_t collectLimit = std::size_t{1} << 20;
  // When the service could not be reached, sent no answer or (collecting)
  // failed: the client's whole answer.
  std::function<void(const std::string& why, httpserver::Head& to, std::string& out)> failed;
  // When a streamed answer broke off midway (not when the client left).
  std::function<void(const std::string& why)> copyFailed;
};

// Where the relay of playlists and segments (ProxyStream) sends requests:
// the media service's stream URL taken apart, or its socket.
struct RelayTarget {
  std::string origin{};      // "scheme://host[:port]", or "http://unix"
  std::string basePath{};    // path of stream_url
  std::string baseQuery{};   // query of stream_url
  std::string unixSocket{};  // set when relaying over the socket
};
// The target of an endpoint; an error for a URL that is not http(s).
Expected<RelayTarget> ParseRelayTarget(const Endpoint& endpoint);

struct MediaRelayOptions {
  // The media service's endpoint, read at the first relayed request that
  // needs it and kept from then on (a failed read is tried again). Unset:
  // the configured one (CurrentEndpoint).
  std::function<Endpoint()> endpoint{};
};

// The relay thread with its exchanges, and the relay target. The destructor
// ends the exchanges in flight (a client waiting for a piece gets a broken
// body), then stops and joins the thread; an exchange's later requests for
// pieces get the same. Thread-safe.
class MediaRelay {
 public:
  explicit MediaRelay(MediaRelayOptions options = {});
  ~MediaRelay();
  MediaRelay(const MediaRelay&) = delete;
  MediaRelay& operator=(const MediaRelay&) = delete;

  // Starts the exchange and leaves the client's answer to it (Context::Defer).
  void Relay(httpserver::Context& c, UpstreamRequest request, RelayAnswer answer);
  // Exchanges in flight, for tests and diagnostics.
  std::size_t InFlight() const;
  // The relay target, fixed by the first successful read.
  Expected<std::shared_ptr<const RelayTarget>> Target();

  class Loop;

 private:
  const MediaRelayOptions options_;
  const std::shared_ptr<Loop> loop_;
  std::mutex targetMu_;
  std::shared_ptr<const RelayTarget> target_;  // guarded by targetMu_
};

// The functions below reach the relay bound now: the process binds its own
// before serving; a test binds the one it builds. A binding must end before
// its relay goes.
using MediaRelayBinding = syncx::Bound<MediaRelay>::Binding;
[[nodiscard]] MediaRelayBinding BindMediaRelay(MediaRelay& relay);

// A relay bound for the functions below while it lives: what the process
// keeps, and what a test builds (anew when it changes the endpoint).
using BoundMediaRelay = syncx::BoundObject<MediaRelay, BindMediaRelay>;

// The bound relay's: without one, the client gets answer.failed at once.
void Relay(httpserver::Context& c, UpstreamRequest request, RelayAnswer answer);
// 0 without a relay bound.
std::size_t RelaysInFlight();
// The bound relay's target; an error without a relay bound.
Expected<std::shared_ptr<const RelayTarget>> CurrentRelayTarget();

}  // namespace zelk::mediasrv
