#include "internal/pkg/mediasrv/forward_headers.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zelk::mediasrv {
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

constexpr std::array<std::string_view, 6> kForwardable = {"User-Agent", "Accept",   "Accept-Language",
                                                          "Range",      "If-Range", "X-Forwarded-For"};
constexpr std::array<std::string_view, 8> kNotRelayed = {
    "Connection", "Keep-Alive", "Transfer-Encoding", "Content-Length", "Content-Type", "TE", "Trailer", "Upgrade"};

}  // namespace

bool ForwardableRequestHeader(std::string_view name) {
  return std::any_of(kForwardable.begin(), kForwardable.end(), [&](auto n) { return EqualFold(n, name); });
}

util::Headers ForwardedHeaders(const httpserver::Request& request) {
  util::Headers out;
  for (const auto& [name, value] : request.headers) {
    if (!ForwardableRequestHeader(name)) continue;
    if (value.find_first_of("\r\n") != std::string::npos) continue;
    out[util::CanonicalHeaderKey(name)] = value;  // arrival order: the last value wins
  }
  return out;
}

bool RelayableAnswerHeader(std::string_view name) {
  if (name.size() >= 6 && EqualFold(name.substr(0, 6), "Proxy-")) return false;
  return std::none_of(kNotRelayed.begin(), kNotRelayed.end(), [&](auto n) { return EqualFold(n, name); });
}

}  // namespace zelk::mediasrv
