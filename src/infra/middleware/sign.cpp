#include "infra/middleware/sign.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "infra/apisigner/apisigner.h"
#include "infra/clock/clock.h"
#include "infra/middleware/middleware.h"
#include "infra/zlog/zlog.h"

namespace zelk::middleware {
namespace {

std::mutex settingsMu;
// Guarded by settingsMu; replaced whole, so a request keeps the copy it took.
std::shared_ptr<const SignSettings> settings = std::make_shared<const SignSettings>();
// Bumped (under settingsMu) with every replacement.
std::atomic<std::uint64_t> settingsGeneration{1};

std::shared_ptr<const SignSettings> Current() {
  std::lock_guard lock(settingsMu);
  return settings;
}

// The settings as this thread last took them, taken again once replaced: the
// check runs on every signed request, and a shared lock and reference count
// there are touched by every I/O thread in turn.
const SignSettings& CurrentOnThisThread() {
  thread_local std::uint64_t seen = 0;
  thread_local std::shared_ptr<const SignSettings> taken;
  const std::uint64_t generation = settingsGeneration.load(std::memory_order_acquire);
  if (generation != seen || !taken) {
    taken = Current();
    seen = generation;
  }
  return *taken;
}

void Refuse(httpserver::Context& c, std::string_view reason) {
  // The route, never the query: a token may ride in it.
  zlog::Entry()
      .WithField("reason", std::string(reason))
      .Warn("CheckSign fail [{} {}] from: {}", c.Method(), c.Path(), ClientIP(c));
  c.JSON(200, ApiResult(5000, "invalid sign"));
  c.Abort();
}

}  // namespace

void SetSignSettings(SignSettings s) {
  auto next = std::make_shared<const SignSettings>(std::move(s));
  std::lock_guard lock(settingsMu);
  settings = std::move(next);
  settingsGeneration.fetch_add(1, std::memory_order_release);
}

SignSettings GetSignSettings() {
  return *Current();
}

void ValidateFrontendSign(httpserver::Context& c) {
  const SignSettings& s = CurrentOnThisThread();
  if (!s.enabled) return;
  // Looked at in place: every signed request comes through here.
  const auto& headers = c.Request().headers;
  const auto field = headers.find(std::string_view("authx"));
  const std::string_view authx = field == headers.end() ? std::string_view() : std::string_view(field->second);
  // A refused request's unread body is left to the engine, which reads a
  // little of it at most and otherwise closes the connection.
  if (authx.empty()) return Refuse(c, "no authx header");

  std::string body;
  if (c.Method() != "GET") {
    auto read = c.Body(kMaxSignedBody);
    if (!read) return Refuse(c, read.error().Text());
    body = std::move(*read);
  }
  const apisigner::RequestView view{c.Method(), c.Target(), body};
  const apisigner::CheckPair pair{s.frontendKey, s.frontendSalt, s.ageWindow};
  if (!apisigner::Check(view, authx, pair, clock::NowMillis())) {
    return Refuse(c, s.frontendKey.empty() || s.frontendSalt.empty() ? "signing secrets not configured"
                                                                     : "sign mismatch or too old");
  }
}

}  // namespace zelk::middleware
