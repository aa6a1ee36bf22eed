#include "infra/middleware/sign.h"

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

std::shared_ptr<const SignSettings> Current() {
  std::lock_guard lock(settingsMu);
  return settings;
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
}

SignSettings GetSignSettings() {
  return *Current();
}

void ValidateFrontendSign(httpserver::Context& c) {
  const auto s = Current();
  if (!s->enabled) return;
  const std::string authx = c.Header("authx");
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
  const apisigner::CheckPair pair{s->frontendKey, s->frontendSalt, s->ageWindow};
  if (!apisigner::Check(view, authx, pair, clock::NowMillis())) {
    return Refuse(c, s->frontendKey.empty() || s->frontendSalt.empty() ? "signing secrets not configured"
                                                                       : "sign mismatch or too old");
  }
}

}  // namespace zelk::middleware
