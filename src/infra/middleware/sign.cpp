#include "infra/middleware/sign.h"

#include "infra/apisigner/apisigner.h"
#include "infra/clock/clock.h"
#include "infra/middleware/middleware.h"
#include "infra/zlog/zlog.h"

namespace zelk::middleware {
namespace {

// The settings their owner bound; read with one atomic load, since the
// check runs on every signed request on every I/O thread.
syncx::Bound<const SignSettings> boundSignSettings;
// What the check uses without a binding.
const SignSettings kUnboundSignSettings{};

void Refuse(httpserver::Context& c, std::string_view reason) {
  // The route, never the query: a token may ride in it.
  zlog::Entry()
      .WithField("reason", std::string(reason))
      .Warn("CheckSign fail [{} {}] from: {}", c.Method(), c.Path(), ClientIP(c));
  c.JSON(200, ApiResult(5000, "invalid sign"));
  c.Abort();
}

}  // namespace

SignSettingsBinding BindSignSettings(const SignSettings& settings) {
  return SignSettingsBinding(boundSignSettings, settings);
}

void ValidateFrontendSign(httpserver::Context& c) {
  const SignSettings* bound = boundSignSettings.Get();
  const SignSettings& s = bound ? *bound : kUnboundSignSettings;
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
