/*
 * Decides by name which headers pass in each direction, ignoring ASCII case. Requests go through
 * an allow-list, so an unknown header is held back, while answers go through a deny-list, so an
 * unknown header passes.
 */
#include "internal/pkg/mediasrv/forward_headers.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "infra/textx/textx.h"

namespace zelk::mediasrv {
namespace {

constexpr std::array<std::string_view, 6> kForwardable = {"User-Agent", "Accept",   "Accept-Language",
                                                          "Range",      "If-Range", "X-Forwarded-For"};
constexpr std::array<std::string_view, 8> kNotRelayed = {
    "Connection", "Keep-Alive", "Transfer-Encoding", "Content-Length", "Content-Type", "TE", "Trailer", "Upgrade"};

}  // namespace

bool ForwardableRequestHeader(std::string_view name) {
  return std::any_of(kForwardable.begin(), kForwardable.end(),
                     [&](auto n) { return textx::EqualsIgnoreAsciiCase(n, name); });
}

util::Headers ForwardedHeaders(const httpserver::Request& request) {
  util::Headers out;
  for (const auto& [name, value] : request.headers) {
    if (!ForwardableRequestHeader(name)) continue;
    // A line break in a value could start a header line of its own in the outgoing request. A
    // dropped value does not replace an earlier one: a good Range followed by a broken one keeps
    // the good one.
    if (value.find_first_of("\r\n") != std::string::npos) continue;
    out[util::CanonicalHeaderKey(name)] = value;  // arrival order: the last value wins
  }
  return out;
}

bool RelayableAnswerHeader(std::string_view name) {
  // Covers the whole family by prefix, so "proxy-authenticate" is held back; shorter names go
  // straight to the exact comparison.
  if (name.size() >= 6 && textx::EqualsIgnoreAsciiCase(name.substr(0, 6), "Proxy-")) return false;
  return std::none_of(kNotRelayed.begin(), kNotRelayed.end(),
                      [&](auto n) { return textx::EqualsIgnoreAsciiCase(n, name); });
}

}  // namespace zelk::mediasrv
