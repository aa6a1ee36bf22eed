// What the path of a media file says before the metadata service is asked:
// its season and episode numbers, and two grouping keys.
//
// The show hash (`GetTvHash`) is the SHA-1 of the path cut where the season
// number begins (else where the episode number begins), so the season folders
// of one show share it; the season hash (`GetSeasonHash`) adds the file's
// directory. Both are stored and compared with hashes recomputed from stored
// paths across scans, so their input bytes must never change: the offsets
// come from the cleaned file name (see internal.h) and are byte offsets.
//
// Recognition is heuristic: a path without a recognisable episode number has
// no hashes. All functions are stateless, never touch the file system, never
// throw, and may run on any number of threads. Paths need not be valid UTF-8;
// nothing reads outside the given path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::video_util {

// A number found in a text, with the byte range it (for some parsers its
// whole match) occupies.
struct NumberAttr {
  std::int64_t Val = 0;
  std::int64_t StartIndex = 0;
  std::int64_t StopIndex = 0;
  float Confidence = 0;  // 1.0, 0.9 or 0.8

  friend bool operator==(const NumberAttr&, const NumberAttr&) = default;
};

struct TvHash {
  std::string hash;         // 40 lower-case hex digits, empty without an episode
  std::string prefix;       // the bytes hashed; may end inside a multi-byte character
  std::int64_t season = 0;  // -1 when the path names no season
  std::int64_t episode = 0;
};

struct SeasonHash {
  std::string hash;  // SHA-1 of the path's directory followed by `prefix`
  std::string prefix;
  std::int64_t episode = 0;
};

// Show hash, prefix, season and episode of a media path (a full path, or a
// bare file name when only the numbers are wanted). Without an episode
// number: empty texts and 0, 0.
TvHash GetTvHash(std::string_view path);

// Season hash, prefix and episode. Without an episode number: empty texts
// and 0.
SeasonHash GetSeasonHash(std::string_view path);

// The season number the path's folders or file name give, with its offsets
// in the path; none when there is none or recognition failed (logged).
std::optional<NumberAttr> ParseSeasonIndex(std::string_view path);

}  // namespace zelk::video_util
