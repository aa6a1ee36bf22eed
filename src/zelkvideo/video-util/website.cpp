/*
 * Drops the website names from a text: removeWebsite splits it at wrap separators, and isWebsite
 * tests each trimmed part, first by the shape of a host, then by its top-level domain.
 */
#include <re2/re2.h>

#include "zelkvideo/video-util/internal.h"

namespace zelk::video_util {
namespace {

// The part after the last "." of the host, before any port or path.
std::string_view extractTLD(std::string_view host) {
  host = host.substr(0, host.find_first_of(":/"));
  // "example.com:80/x" was cut to "example.com" above and gives "com"; a host without a dot is
  // returned whole.
  const std::size_t dot = host.rfind('.');
  return dot == std::string_view::npos ? host : host.substr(dot + 1);
}

}  // namespace

bool isWebsite(std::string_view token) {
  const std::string lowered = LowerKeepLength(token);
  const std::string_view t = TrimBy(lowered, IsWhiteSpace);
  if (t.empty() || t.find_first_of(" \t\n\r") != std::string_view::npos) return false;
  if (t.front() == '.' || t.back() == '.') return false;
  if (!Matches(HostPattern(), t)) return false;
  return IsTopLevelDomain(extractTLD(t));
}

std::string removeWebsite(std::string_view text) {
  const SplitText split = SplitAt(text, IsWrapSeparator);
  // A text with no separator comes back unchanged, even if it is itself a website.
  if (split.tokens.size() < 2) return std::string(text);
  std::string out;
  for (std::size_t k = 0; k < split.tokens.size(); ++k) {
    const std::string_view token = TrimBy(split.tokens[k], IsSpaceSeparator);
    if (isWebsite(token)) continue;
    out += token;
    if (k + 1 < split.tokens.size()) out += '|';
  }
  return out;
}

}  // namespace zelk::video_util
