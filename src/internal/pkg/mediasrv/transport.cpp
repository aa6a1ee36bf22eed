/*
 * Carries a command body to the media service and brings back the parsed answer. The three request
 * functions follow one path: an in-process wire gets the body first if one is bound, otherwise the
 * endpoint is looked up, the time-out passes through the hook and the body is posted. Endpoint,
 * hook and wire are shared through the bindings below and looked up anew for each command, so a
 * new binding counts from the next command on.
 */
#include "internal/pkg/mediasrv/transport.h"

#include <memory>
#include <optional>
#include <utility>

#include "infra/platformpath/platformpath.h"
#include "infra/zlog/zlog.h"

namespace zelk::mediasrv {
namespace {

// Get gives null while nothing is bound, and the readers below treat that as the default: chosen
// time-outs, no wire, the default socket.
syncx::Bound<const TimeoutHook> boundTimeoutHook;
syncx::Bound<const ScopedCommandWire> boundWire;
syncx::Bound<const EndpointSettings> boundEndpoint;

// The answer of the wire made last; none when no wire lives.
std::optional<Status> ThroughWire(const OrderedJson& body, nlohmann::json& answer) {
  const ScopedCommandWire* scoped = boundWire.Get();
  // This copy keeps the function alive through the call below, even if its ScopedCommandWire ends
  // meanwhile.
  const std::shared_ptr<const CommandWire> w = scoped != nullptr ? scoped->Wire() : nullptr;
  // No value sends the caller on to the service; a Status, even a failed one, ends the command
  // here.
  if (!w) return std::nullopt;
  auto value = jsonx::ParseFirst((*w)(body.dump()));
  if (!value) return Fail(value.error());
  answer = std::move(*value);
  return Status{};
}

// The name is meant for the time-out hook; a body without a text "req" gives an empty name instead
// of throwing.
std::string CommandOf(const OrderedJson& body) {
  if (auto it = body.find("req"); it != body.end() && it->is_string()) return it->get<std::string>();
  return {};
}

}  // namespace

EndpointBinding BindEndpoint(const EndpointSettings& settings) {
  return {boundEndpoint, settings};
}

Endpoint CurrentEndpoint() {
  const EndpointSettings* bound = boundEndpoint.Get();
  // Bound settings with an empty socket fall back as well, so a configuration may set the URL
  // alone.
  const std::string socket =
      bound == nullptr || bound->streamSocket.empty() ? std::string(kDefaultSocket) : bound->streamSocket;
  return Endpoint{platformpath::Path(socket), bound != nullptr ? bound->streamUrl : std::string()};
}

std::string CommandUrl(const Endpoint& endpoint) {
  if (endpoint.streamUrl.empty()) return "http://unix/" + std::string(kApiPath);
  // The slash is added here, so the base URL is expected without one at its end.
  return endpoint.streamUrl + "/" + std::string(kApiPath);
}

TimeoutHookBinding BindTimeoutHook(const TimeoutHook& hook) {
  return {boundTimeoutHook, hook};
}

// The wire must be stored before the binding makes this object visible to other threads; the
// member order in the class ensures that, and also that the binding goes first on destruction.
ScopedCommandWire::ScopedCommandWire(CommandWire wire)
    : wire_(std::make_shared<const CommandWire>(std::move(wire))), binding_(boundWire, *this) {}

ScopedCommandWire::~ScopedCommandWire() = default;

milliseconds EffectiveTimeout(std::string_view command, milliseconds chosen) {
  const TimeoutHook* hook = boundTimeoutHook.Get();
  // An empty std::function may be bound; calling it would throw, so it counts as no hook.
  return hook != nullptr && *hook ? (*hook)(command, chosen) : chosen;
}

Status Request(const OrderedJson& body, nlohmann::json& answer) {
  if (auto wired = ThroughWire(body, answer)) return *wired;
  const Endpoint ep = CurrentEndpoint();
  const std::string command = CommandOf(body);
  // Of the three request functions this one alone looks at the URL: 90 s there, 300 s on the
  // socket, before the hook.
  if (!ep.streamUrl.empty()) {
    auto client = util::NewHttpClient({.timeout = EffectiveTimeout(command, kStreamUrlTimeout)});
    return util::DoHttpPostWithClient(CommandUrl(ep), std::nullopt, body, answer, *client);
  }
  return util::PostWithUnixSocketTimeout(ep.socketPath, kApiPath, std::nullopt, body, answer,
                                         EffectiveTimeout(command, kUntimedSocketTimeout));
}

Status RequestSocketTimeout(const OrderedJson& body, nlohmann::json& answer, milliseconds timeout) {
  if (auto wired = ThroughWire(body, answer)) return *wired;
  const auto start = std::chrono::steady_clock::now();
  const Endpoint ep = CurrentEndpoint();
  // Kept in a variable because the failure log reports it too: if a hook turns 20 s into 50 ms,
  // the log says "50ms".
  const milliseconds effective = EffectiveTimeout(CommandOf(body), timeout);
  auto s = util::PostWithUnixSocketTimeout(ep.socketPath, kApiPath, std::nullopt, body, answer, effective);
  if (!s) {
    const auto cost = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    zlog::Entry()
        .WithField("func", "requestSocketTimeout")
        .WithField("req", ForLog(body))
        .WithField("timeout", fmt::format("{}ms", effective.count()))
        .WithField("cost-time", fmt::format("{}ms", cost.count()))
        .Error("request mediasrv socket timeout error : {}", s.error().Text());
  }
  return s;
}

Status RequestWithHeaders(const OrderedJson& body, const util::Headers& headers, nlohmann::json& answer,
                          milliseconds timeout) {
  // The wire gets the body alone; the headers are not passed to it.
  if (auto wired = ThroughWire(body, answer)) return *wired;
  const Endpoint ep = CurrentEndpoint();
  return util::PostToUDSWithOriginHeaderAndTimeout(ep.socketPath, kApiPath, std::nullopt, body, headers, answer,
                                                   EffectiveTimeout(CommandOf(body), timeout));
}

}  // namespace zelk::mediasrv
