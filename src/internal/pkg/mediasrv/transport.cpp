#include "internal/pkg/mediasrv/transport.h"

#include <memory>
#include <mutex>
#include <optional>

#include "infra/platformpath/platformpath.h"
#include "infra/zlog/zlog.h"
#include "internal/config/config.h"

namespace zelk::mediasrv {
namespace {

std::mutex hookMu;
TimeoutHook hook;  // guarded by hookMu

std::mutex wireMu;
std::shared_ptr<const CommandWire> wire;  // guarded by wireMu

// The answer of the installed wire; none when no wire is installed.
std::optional<Status> ThroughWire(const OrderedJson& body, nlohmann::json& answer) {
  std::shared_ptr<const CommandWire> w;
  {
    std::lock_guard lock(wireMu);
    w = wire;
  }
  if (!w) return std::nullopt;
  auto value = jsonx::ParseFirst((*w)(body.dump()));
  if (!value) return Fail(value.error());
  answer = std::move(*value);
  return Status{};
}

std::string CommandOf(const OrderedJson& body) {
  if (auto it = body.find("req"); it != body.end() && it->is_string()) return it->get<std::string>();
  return {};
}

}  // namespace

Endpoint CurrentEndpoint() {
  const auto& scrap = config::Get().Scrap;
  std::string socket = scrap.StreamSocket.empty() ? std::string(kDefaultSocket) : scrap.StreamSocket;
  return Endpoint{platformpath::Path(socket), scrap.StreamUrl};
}

std::string CommandUrl(const Endpoint& endpoint) {
  if (endpoint.streamUrl.empty()) return "http://unix/" + std::string(kApiPath);
  return endpoint.streamUrl + "/" + std::string(kApiPath);
}

ScopedTimeoutHook::ScopedTimeoutHook(TimeoutHook h) {
  std::lock_guard lock(hookMu);
  hook = std::move(h);
}

ScopedTimeoutHook::~ScopedTimeoutHook() {
  std::lock_guard lock(hookMu);
  hook = nullptr;
}

ScopedCommandWire::ScopedCommandWire(CommandWire w) {
  std::lock_guard lock(wireMu);
  wire = std::make_shared<const CommandWire>(std::move(w));
}

ScopedCommandWire::~ScopedCommandWire() {
  std::lock_guard lock(wireMu);
  wire = nullptr;
}

milliseconds EffectiveTimeout(std::string_view command, milliseconds chosen) {
  TimeoutHook h;
  {
    std::lock_guard lock(hookMu);
    h = hook;
  }
  return h ? h(command, chosen) : chosen;
}

Status Request(const OrderedJson& body, nlohmann::json& answer) {
  if (auto wired = ThroughWire(body, answer)) return *wired;
  const Endpoint ep = CurrentEndpoint();
  const std::string command = CommandOf(body);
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
  if (auto wired = ThroughWire(body, answer)) return *wired;
  const Endpoint ep = CurrentEndpoint();
  return util::PostToUDSWithOriginHeaderAndTimeout(ep.socketPath, kApiPath, std::nullopt, body, headers, answer,
                                                   EffectiveTimeout(CommandOf(body), timeout));
}

}  // namespace zelk::mediasrv
