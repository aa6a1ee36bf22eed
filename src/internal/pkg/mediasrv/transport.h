// How commands reach the media service: every command is a POST of a JSON
// object to "api/v1/media", either on the unix socket (`stream_socket`, one
// fresh connection per exchange) or, for the untimed commands when
// `stream_url` is set, on that base URL. Both settings are the bound
// endpoint's, read on every call.
//
// Nothing waits for ever: the commands the service contract leaves untimed get
// kUntimedSocketTimeout on the socket and kStreamUrlTimeout on the URL.
// All functions are thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "infra/errors/errors.h"
#include "infra/jsonx/jsonx.h"
#include "infra/syncx/bound.h"
#include "internal/pkg/mediasrv/play_records.h"
#include "internal/util/localhttp.h"

namespace zelk::mediasrv {

using std::chrono::milliseconds;

inline constexpr std::string_view kApiPath = "api/v1/media";
inline constexpr std::string_view kDefaultSocket = "/var/run/mediasrv.socket";

// Time-outs of the command table.
inline constexpr milliseconds kPlayLinkTimeout = std::chrono::seconds(40);
inline constexpr milliseconds kRecordTimeout = std::chrono::seconds(10);
inline constexpr milliseconds kShortTimeout = std::chrono::seconds(5);
inline constexpr milliseconds kTranscodeTimeout = std::chrono::seconds(20);
inline constexpr milliseconds kThumbTimeout = std::chrono::seconds(30);
inline constexpr milliseconds kStreamUrlTimeout = std::chrono::seconds(90);
inline constexpr milliseconds kUntimedSocketTimeout = std::chrono::seconds(300);

struct Endpoint {
  std::string socketPath;  // re-rooted `stream_socket`
  std::string streamUrl;   // empty: everything on the socket
};

// Where the media service listens, as configured.
struct EndpointSettings {
  std::string streamSocket{};  // empty: kDefaultSocket
  std::string streamUrl{};     // empty: everything on the socket
};
// The settings the transport uses for as long as the binding lives (bindings
// nest, syncx::Bound); without one, kDefaultSocket and no URL.
using EndpointBinding = syncx::Bound<const EndpointSettings>::Binding;
EndpointBinding BindEndpoint(const EndpointSettings& settings);
// Settings and their binding, as the process keeps them (tests keep their own).
using BoundEndpoint = syncx::BoundObject<const EndpointSettings, BindEndpoint>;

// The bound endpoint, read now.
Endpoint CurrentEndpoint();
// streamUrl + "/" + "api/v1/media" when a URL is set, else "http://unix/api/v1/media".
std::string CommandUrl(const Endpoint& endpoint);

// The untimed transport: on `stream_url` when set, else on the socket. A
// status of 300 or more, a failed exchange or a body that is not JSON is an
// error.
Status Request(const OrderedJson& body, nlohmann::json& answer);
// The timed transport, always on the socket; failures are logged with the
// request (credentials redacted), the time-out and the time spent.
Status RequestSocketTimeout(const OrderedJson& body, nlohmann::json& answer, milliseconds timeout);
// The play-link exchange: on the socket, with the client's forwardable headers.
Status RequestWithHeaders(const OrderedJson& body, const util::Headers& headers, nlohmann::json& answer,
                          milliseconds timeout);

template <jsonx::Readable T>
Status Request(const OrderedJson& body, T& answer) {
  nlohmann::json value;
  if (auto s = Request(body, value); !s) return s;
  return jsonx::Decode(value, answer);
}
template <jsonx::Readable T>
Status RequestSocketTimeout(const OrderedJson& body, T& answer, milliseconds timeout) {
  nlohmann::json value;
  if (auto s = RequestSocketTimeout(body, value, timeout); !s) return s;
  return jsonx::Decode(value, answer);
}

// Tests shorten time-outs: while one lives, the hook receives each command
// name with the time-out the transport chose and returns the one to use
// (the latest one made while several live).
using TimeoutHook = std::function<milliseconds(std::string_view command, milliseconds chosen)>;
using TimeoutHookBinding = syncx::Bound<const TimeoutHook>::Binding;
[[nodiscard]] TimeoutHookBinding BindTimeoutHook(const TimeoutHook& hook);
using ScopedTimeoutHook = syncx::BoundObject<const TimeoutHook, BindTimeoutHook>;

// Used by the handlers as well: the hook applied to one command.
milliseconds EffectiveTimeout(std::string_view command, milliseconds chosen);

// Benchmarks answer the commands in process: while one lives, every command
// goes to the wire as JSON text instead of to the service, and the text it
// returns is read as the service's answer would be (not JSON: an error). A
// command that reached the wire holds it to its end.
using CommandWire = std::function<std::string(const std::string& body)>;
class ScopedCommandWire {
 public:
  explicit ScopedCommandWire(CommandWire wire);
  ~ScopedCommandWire();
  ScopedCommandWire(const ScopedCommandWire&) = delete;
  ScopedCommandWire& operator=(const ScopedCommandWire&) = delete;

  std::shared_ptr<const CommandWire> Wire() const { return wire_; }

 private:
  const std::shared_ptr<const CommandWire> wire_;
  syncx::Bound<const ScopedCommandWire>::Binding binding_;
};

}  // namespace zelk::mediasrv
