// The web kit's request-signature check: the "authx" header the platform's
// applications put on their requests.
//
// The signature is an anti-abuse check, not a login: its keys ship inside
// the applications. It must never cost the server more than a bounded read,
// so a body above kMaxSignedBody is refused before it is read whole (the
// engine closes the connection after the answer, so its unread rest is never
// parsed as a request).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "infra/httpserver/context.h"
#include "infra/syncx/bound.h"

namespace zelk::middleware {

// The most of a request body the check reads to verify it.
inline constexpr std::size_t kMaxSignedBody = std::size_t{16} << 20;

struct SignSettings {
  bool enabled = true;  // off: every request passes
  std::string frontendKey;
  std::string frontendSalt;
  std::chrono::minutes ageWindow{10};
};

// The settings the check uses for as long as the binding lives. Bindings
// nest (syncx::Bound): one made while another lives is used until it ends.
// Without one the check runs with SignSettings{}: on and without keys, so
// every signed request is refused.
using SignSettingsBinding = syncx::Bound<const SignSettings>::Binding;
SignSettingsBinding BindSignSettings(const SignSettings& settings);

// Settings and their binding, as the process keeps them from before the
// routes serve (tests keep their own).
using BoundSignSettings = syncx::BoundObject<const SignSettings, BindSignSettings>;

// Continues when the request carries a valid signature (or the check is off);
// otherwise answers {"code": 5000, "msg": "invalid sign", "data": null} with
// HTTP 200 and ends the chain. A refusal is logged with the route and the
// reason only: never the token, the keys or the expected signature. A
// request's body stays readable by the handler after the check read it.
void ValidateFrontendSign(httpserver::Context& c);

}  // namespace zelk::middleware
