// Coverage-guided fuzzing of path recognition: any bytes as a path, through
// numeral conversion, file-name cleaning, season and episode parsing and both
// grouping hashes. libFuzzer hands over an exact-size buffer, so
// AddressSanitizer reports any read past the path; a broken property aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zelkvideo/video-util/chinese2digits/chinese2digits.h"
#include "zelkvideo/video-util/internal.h"
#include "zelkvideo/video-util/video_util.h"

using namespace zelk::video_util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  if (LowerKeepLength(path).size() != size) std::abort();
  (void)stdFilename(path);
  (void)zelk::chinese2digits::TakeChineseNumberFromString(path);
  (void)zelk::chinese2digits::ChineseToDigits(path, false);
  (void)zelk::chinese2digits::CoreCHToDigits(path);
  if (const auto season = ParseSeasonIndex(path)) {
    if (season->StartIndex < 0 || season->StartIndex > season->StopIndex ||
        season->StopIndex > static_cast<std::int64_t>(size)) {
      std::abort();
    }
  }
  const TvHash tv = GetTvHash(path);
  if (!path.starts_with(tv.prefix) || (tv.hash.empty() != (tv.episode == 0))) std::abort();
  const SeasonHash season = GetSeasonHash(path);
  if (!path.starts_with(season.prefix)) std::abort();
  return 0;
}
