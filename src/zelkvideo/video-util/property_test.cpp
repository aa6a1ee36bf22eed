// Random, mutated and invalid UTF-8 paths through every recognition step.
// Each input lives in a heap block of exactly its size, so under
// AddressSanitizer a read one byte past the path fails the test.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "zelkvideo/video-util/chinese2digits/chinese2digits.h"
#include "zelkvideo/video-util/internal.h"
#include "zelkvideo/video-util/video_util.h"

namespace zelk::video_util {
namespace {

// Pieces that Soup strings together and Mutated inserts. Some are broken UTF-8 alone yet can join
// up: "\xe4\xb8" followed by "\x80" becomes the valid character U+4E00. İ and Ⱥ have a lower case
// of another byte length. "/" stands twice, so it is drawn twice as often as any other piece.
constexpr std::array<std::string_view, 72> kFragments = {
    "/",    "/",   ".",  " ",  "-",  "_",  "+",    "|",        "[",      "]",       "【",   "】",
    "(",    ")",   "（", "）", "《", "第", "季",   "集",       "部",     "话",      "十",   "百",
    "千",   "万",  "亿", "零", "二", "五", "两",   "壹",       "佰",     "萬",      "点",   "分之",
    "负",   "%",   "S",  "s",  "E",  "e",  "ep",   "Ch",       "Season", "Episode", "book", "two",
    "ten",  ":",   "0",  "1",  "9",  "05", "2023", "0x1F",     "1080p",  "x265",    "dts",  "GB",
    ".com", "www", "中", "a",  "İ",  "Ⱥ",  "\xff", "\xe4\xb8", "\xc3",   "\x80",    "(1)",  ".mkv",
};

constexpr std::array<std::string_view, 8> kSeeds = {
    "/tv/Show/Season 2/Show.S02E05.1080p.mkv",
    "/tv/剧名/第2季/第05集.mp4",
    "/tv/Show S01 - S03/02/E05.mkv",
    "/tv/Show/[Group] Show - 05 [1080p].mkv",
    "/tv/Show Season Two (2010)/E05.mkv",
    "/movies/Film (2019) 1080p.mkv",
    "/tv/Show/第百五季/第十二集.Movie.1.4GB.mkv",
    "【www.example.com】三点五万 百分之五十 负五.mkv",
};

class Inputs {
 public:
  // The same seed replays the same engine output, so with the same standard library a failing
  // input comes back on the next run.
  explicit Inputs(std::uint64_t seed) : rng_(seed) {}

  std::string RandomBytes() {
    std::string s(Below(64), '\0');
    for (char& c : s) c = static_cast<char>(Below(256));
    return s;
  }

  std::string Soup() {
    std::string s;
    // The count is drawn once, 0 to 23 pieces, so the empty text can come up too.
    for (std::size_t n = Below(24); n > 0; --n) s += kFragments[Below(kFragments.size())];
    return s;
  }

  std::string Mutated() {
    std::string s(kSeeds[Below(kSeeds.size())]);
    for (std::size_t n = 1 + Below(4); n > 0; --n) {
      switch (Below(4)) {
        case 0:  // cut anywhere, also inside a multi-byte character
          // The + 1 lets the cut fall at the very end, and keeps the argument of Below at 1 when
          // an earlier cut has emptied the text.
          s.resize(Below(s.size() + 1));
          break;
        case 1:
          if (!s.empty()) s[Below(s.size())] = static_cast<char>(Below(256));
          break;
        case 2:
          s.insert(Below(s.size() + 1), kFragments[Below(kFragments.size())]);
          break;
        default:
          s.insert(Below(s.size() + 1), 1, static_cast<char>(0x80 + Below(0x80)));
          break;
      }
    }
    return s;
  }

 private:
  // Uniform in 0 to n - 1. n must be at least 1: for 0 the subtraction wraps to the largest
  // size_t, and the result would index far outside the text.
  std::size_t Below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::mt19937_64 rng_;
};

void CheckOne(const std::string& input) {
  // An exact-size copy: no terminator and no spare capacity behind it.
  auto block = std::make_unique<char[]>(input.size());
  std::copy(input.begin(), input.end(), block.get());
  const std::string_view path(block.get(), input.size());
  const auto size = static_cast<std::int64_t>(path.size());

  EXPECT_EQ(LowerKeepLength(path).size(), path.size());
  (void)stdFilename(path);
  (void)chinese2digits::TakeChineseNumberFromString(path);
  (void)chinese2digits::TakeChineseNumberFromString(path, {false, false});
  (void)chinese2digits::ChineseToDigits(path, true);
  (void)chinese2digits::CoreCHToDigits(path);

  if (const auto season = ParseSeasonIndex(path)) {
    EXPECT_LE(0, season->StartIndex);
    EXPECT_LE(season->StartIndex, season->StopIndex);
    // Season offsets come from the lowered path, which keeps every byte in place, so the path's
    // size bounds them.
    EXPECT_LE(season->StopIndex, size);
  }
  const auto episode = parseEpisodeIndex(path);
  if (episode) {
    EXPECT_GE(episode->Val, 1);
    // The size is no bound here: these offsets count in the cleaned name, which inserted
    // separators can make longer than the path.
    EXPECT_LE(episode->StartIndex, episode->StopIndex);
  }

  const TvHash tv = GetTvHash(path);
  EXPECT_TRUE(path.starts_with(tv.prefix));
  if (tv.hash.empty()) {
    EXPECT_EQ(tv.episode, 0);
    EXPECT_TRUE(tv.prefix.empty());
  } else {
    EXPECT_EQ(tv.hash.size(), 40u);
    // GetTvHash gives a hash only after parseEpisodeIndex found a number. ASSERT leaves CheckOne
    // on failure, before the next line dereferences the optional.
    ASSERT_TRUE(episode.has_value());
    EXPECT_EQ(tv.episode, episode->Val);
    // -1 means no season, while 0 is a number that was read, as from 第百五季.
    EXPECT_GE(tv.season, -1);
  }

  const SeasonHash season = GetSeasonHash(path);
  EXPECT_TRUE(path.starts_with(season.prefix));
  if (!season.hash.empty()) {
    EXPECT_EQ(season.hash.size(), 40u);
    EXPECT_EQ(season.episode, episode->Val);
  }
}

TEST(RecognitionPropertyTest, RandomAndInvalidPaths) {
  Inputs inputs(20261214);
  std::vector<std::string> all;
  for (int i = 0; i < 1000; ++i) all.push_back(inputs.RandomBytes());
  for (int i = 0; i < 3000; ++i) all.push_back(inputs.Soup());
  for (int i = 0; i < 2000; ++i) all.push_back(inputs.Mutated());
  // Long runs: overflowing numerals and many separators to insert.
  std::string nines;
  for (int i = 0; i < 400; ++i) nines += "九";
  all.push_back(nines + "亿亿亿");
  all.push_back("第" + nines + "集");
  std::string mixed;
  // Each change of script can get a separator, so the cleaned name outgrows the given one and the
  // episode's offset may lie beyond the path's end.
  for (int i = 0; i < 400; ++i) mixed += "ab中";
  all.push_back(mixed + " 5.mkv");
  all.emplace_back("");
  all.emplace_back("/");
  // Built from a count and a character, because a literal starting with "\0" would convert to an
  // empty string.
  all.emplace_back(std::string(1, '\0') + "/第1集");

  for (const std::string& input : all) {
    SCOPED_TRACE(::testing::PrintToString(input));
    CheckOne(input);
    // A failed ASSERT returns from CheckOne only, so the loop has to stop itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zelk::video_util
