/*
 * Classes video streams by width and ranks class names for ordering.
 */
#include "internal/model/resolutiontype/resolutiontype.h"

#include <map>
#include <string>

namespace zelk::resolutiontype {

ResolutionType FromWidth(std::int64_t width, bool progressive) {
  const char* suffix = progressive ? "p" : "i";
  // Tested from the widest down with exclusive bounds: 4096 is still 4k, 1920 gives 1080, 1280
  // gives 720, and 640 falls through to Others.
  if (width > 4096) return R8k;
  if (width > 2048) return R4k;
  if (width > 1280) return ResolutionType(std::string("1080") + suffix);
  if (width > 854) return ResolutionType(std::string("720") + suffix);
  if (width > 640) return ResolutionType(std::string("480") + suffix);
  return Others;
}

std::int64_t Rank(std::string_view resolution) {
  // std::less<> lets find take the string_view without building a std::string.
  static const std::map<std::string, std::int64_t, std::less<>> resolutionRank = {
      {"8k", 10}, {"4k", 9}, {"1080p", 8}, {"720p", 7}, {"480p", 6}, {"Others", 0}, {"360p", 0}, {"", 0},
  };
  auto it = resolutionRank.find(resolution);
  return it == resolutionRank.end() ? 0 : it->second;
}

}  // namespace zelk::resolutiontype
