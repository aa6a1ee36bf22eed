#include "zelkvideo/video-util/video_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "zelkvideo/video-util/internal.h"

namespace zelk::video_util {
namespace {

using ::testing::ElementsAre;

TEST(PatternsTest, AllCompile) {
  for (int n = 1; n <= 5; ++n) EXPECT_TRUE(EpisodePattern(n).ok()) << "E" << n << ": " << EpisodePattern(n).error();
  for (int n = 1; n <= 4; ++n) EXPECT_TRUE(SeasonPattern(n).ok()) << "S" << n << ": " << SeasonPattern(n).error();
  EXPECT_TRUE(FileSizePattern().ok());
  EXPECT_TRUE(HostPattern().ok());
}

TEST(TextTest, LowerKeepLength) {
  EXPECT_EQ(LowerKeepLength("ABC Ä"), "abc ä");
  // İ lower-cases to a one-byte "i" and Ⱥ to a three-byte letter: both stay,
  // so offsets in the lowered text hold in the original.
  EXPECT_EQ(LowerKeepLength("İȺX"), "İȺx");
  // Invalid bytes are kept byte for byte.
  EXPECT_EQ(LowerKeepLength(std::string("A\xff\xe4\xb8Z", 5)), std::string("a\xff\xe4\xb8z", 5));
}

TEST(TextTest, SplitAt) {
  SplitText s = SplitAt("a..b", IsSpaceSeparator);
  EXPECT_THAT(s.tokens, ElementsAre("a", "", "b"));
  EXPECT_THAT(s.separators, ElementsAre(".", "."));
  s = SplitAt("a.", IsSpaceSeparator);
  EXPECT_THAT(s.tokens, ElementsAre("a"));
  EXPECT_THAT(s.separators, ElementsAre("."));
  s = SplitAt("", IsSpaceSeparator);
  EXPECT_TRUE(s.tokens.empty());
  s = SplitAt("x【y】", IsWrapSeparator);
  EXPECT_THAT(s.tokens, ElementsAre("x", "y"));
  EXPECT_THAT(s.separators, ElementsAre("【", "】"));
}

TEST(TextTest, ReadInteger) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"12", 12},
      {"12.00", 12},
      {"12.", 0},
      {"1.5", 0},
      {"0.05", 0},
      {"", 0},
      {"05", 5},
      {"08", 0},
      {"0x1F", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"_1", 0},
      {"1__0", 0},
      {"1_", 0},
      {"-5", -5},
      {"+Inf", 0},
      {"abc", 0},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},
      {"99999999999999999999999", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ReadInteger(text), want) << text;
  // Digit texts without their leading zeros read in decimal.
  EXPECT_EQ(ReadIntegerNoLeadingZeros("08"), 8);
  EXPECT_EQ(ReadIntegerNoLeadingZeros("010"), 10);
  EXPECT_EQ(ReadIntegerNoLeadingZeros("000"), 0);
}

TEST(FileNameTest, StdFilename) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tv/Show/Show.S01E02.1080p.x265.mkv", "/tv/Show/show.s01e02.mkv"},
      {"/tv/Show/[Group] Show - 05 [1080p].mkv", "/tv/Show/group|show - 05.mkv"},
      {"/movies/Film (2019) 1080p.mkv", "/movies/film|2019.mkv"},
      // Separators between Chinese and Latin script.
      {"第1集abc.mkv", "第1集.abc.mkv"},
      {"abc第1集.mkv", "abc.第1集.mkv"},
      {"中a.mkv", "中a.mkv"},
      {"a中.mkv", "a中.mkv"},
      {"中文2160p.mkv", "中文2160.p.mkv"},
      // Dates of three tokens join; impossible dates do not.
      {"Show.2023.01.15.mkv", "show.20230115.mkv"},
      {"Show.2024.02.29.mkv", "show.20240229.mkv"},
      {"Show.2023.02.29.mkv", "show.2023.02.29.mkv"},
      {"Show.2023.02.30.mkv", "show.2023.02.30.mkv"},
      // Split sizes and audio words join and are then removed.
      {"Movie.1.4GB.mkv", "movie.mkv"},
      {"x.dts.5.1.y.mkv", "x|y.mkv"},
      // One duplicate marker at most.
      {"Show 05(1).mkv", "show 05.mkv"},
      {"a_1_2.mkv", "a_1.mkv"},
      // A name without separators keeps its meta words.
      {"1080p.mkv", "1080p.mkv"},
      {"/a/1080p.x265.mkv", "/a/.mkv"},
      // Websites go only when wrapped and under a listed domain.
      {"[bar.net]show 05.mkv", "show 05.mkv"},
      {"[foo.cc]show 05.mkv", "foo.cc|show 05.mkv"},
      {"bar.net.show.mkv", "bar.net.show.mkv"},
      {"【www.example.com】第05集.mp4", "第05集.mp4"},
      // The extension keeps its case; the directory is cleaned, not lowered.
      {"/a/B.MKV", "/a/b.MKV"},
      {"/TV//Show/./x/../B.mkv", "/TV/Show/b.mkv"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(stdFilename(path), want) << path;
}

TEST(FileNameTest, Steps) {
  EXPECT_EQ(mergeMetaWords("x.dts.5.1.y"), "x.dts51.y.");
  EXPECT_EQ(mergeMetaWords("a.web.dl.b"), "a.webdl.b.");
  EXPECT_EQ(removeMeta("1080p.show"), "|show");
  EXPECT_EQ(removeMeta("show.1080p"), "show");
  EXPECT_EQ(removeMeta("1080p"), "1080p");
  EXPECT_TRUE(isFileSize("700mb"));
  EXPECT_TRUE(isFileSize("1.4g"));
  EXPECT_TRUE(isFileSize("4 gb"));
  EXPECT_FALSE(isFileSize("4k"));
  EXPECT_TRUE(isWebsite("www.Example.com:8080/path"));
  EXPECT_FALSE(isWebsite("foo.cc"));
  EXPECT_FALSE(isWebsite("a b.com"));
  EXPECT_FALSE(isWebsite(".example.com"));
  EXPECT_FALSE(isWebsite("example.com."));
  EXPECT_TRUE(isWebsite("example.com/\xff"));
}

// Expected digests computed outside the code under test, with
// printf '%s' '<input>' | sha1sum (LC_ALL=C, cuts in bytes).
struct PathCase {
  std::string path;
  std::int64_t episode;
  std::int64_t start;  // episode start
  std::int64_t season;
  std::string showPrefix;
  std::string showHash;
  std::string seasonInput;
  std::string seasonHash;
};

TEST(TvHashTest, ExamplePaths) {
  const PathCase cases[] = {
      {"/tv/Show/Season 2/Show.S02E05.1080p.mkv", 5, 26, 2, "/tv/Show/Season",
       "8a2b62f444f1405206473ae077149ac6c40d93b9", "/tv/Show/Season 2/tv/Show/Season 2/Show.S02",
       "56916230ab52d3c37814c391f06b8fa7eadd2e3d"},
      // The file's S01 differs from the folder: the later candidate leads.
      {"/tv/Show/Season 2/Show.S01E05.mkv", 5, 26, 1, "/tv/Show/Season 2/Show.",
       "8a63f39ba0665929401b366e25013e5a41a72c98", "/tv/Show/Season 2/tv/Show/Season 2/Show.S01",
       "6f77e2955a478b7b18f51d00621c32e3a6e10d1c"},
      {"/tv/剧名/第2季/第05集.mp4", 5, 18, 2, "/tv/剧名", "8befdf90fee59398c681cd3159833b570ed9db43",
       "/tv/剧名/第2季/tv/剧名/第2季", "77e2f1c35c9e576b4d3dd29e75fe6305bdb3725c"},
      {"/tv/Show/Show - 05.mkv", 5, 15, -1, "/tv/Show/Show -", "446ca5e1090f80f022fca9522e50c5117f9a6e73",
       "/tv/Show/tv/Show/Show -", "8db6e73cfe0f531e22929dd2373e1e94fa18cda0"},
      // Two season numbers in one folder make a range; the folder "02" below
      // it is then season 2.
      {"/tv/Show S01 - S03/02/E05.mkv", 5, 22, 2, "/tv/Show S01 - S03", "97c090bc21173bec3a63610800d26131fb96a060",
       "/tv/Show S01 - S03/02/tv/Show S01 - S03/02/", "30f2779ac9408eeb136ae4d84d5bb20042e83254"},
      // "S01-S03" gives one match only ("-" taken by the first).
      {"/tv/Show S01-S03/02/E05.mkv", 5, 20, 1, "/tv/Show ", "f40507d72d772e9d0ed1e90380c2e50334939a7f",
       "/tv/Show S01-S03/02/tv/Show S01-S03/02/", "6026e4872c8322b97223f162c08ce0ef1006250a"},
      {"/tv/Show/02/E05.mkv", 5, 12, -1, "/tv/Show/02/", "4452f35454e6d404c0b6448208741bd53179797b",
       "/tv/Show/02/tv/Show/02/", "e2918ef453f29507a2fc2809de66bb2748bb2a0c"},
      {"/tv/Show/Specials/Show.S00E01.mkv", 1, 26, 0, "/tv/Show/Specials/Show.",
       "872d9a870e2519774f1de8570a0db5d90afa042e", "/tv/Show/Specials/tv/Show/Specials/Show.S00",
       "92ccb149b5aaf29edd9a712b654035883ff197a6"},
      {"/tv/Show Season Two (2010)/E05.mkv", 5, 27, 2, "/tv/Show Season", "b575e7b18a240242938f2a00704e04bbeb0bee08",
       "/tv/Show Season Two (2010)/tv/Show Season Two (2010)/", "5ab5ed672ab0ca1307a97e8ea436edafdef35dd4"},
      // Years are not excluded from the suffix parser.
      {"/movies/Film (2019) 1080p.mkv", 2019, 12, -1, "/movies/Film", "eb6f0503468fdfd3149c9d37f12a125a66766bac",
       "/movies/movies/Film", "e881bc62fb9619cd59b5ed2f03edf21d85335383"},
      // Offsets from the cleaned "group|show - 05" cut the given path.
      {"/tv/Show/[Group] Show - 05 [1080p].mkv", 5, 21, -1, "/tv/Show/[Group] Show",
       "efe31db9033635ea64c30170aa84563106958ecc", "/tv/Show/tv/Show/[Group] Show",
       "2273f191357bf41706cdf97a763fab6f279119e9"},
      {"/tv/Show/Season 1/05.mkv", 5, 17, 1, "/tv/Show/Season", "8a2b62f444f1405206473ae077149ac6c40d93b9",
       "/tv/Show/Season 1/tv/Show/Season 1", "102df2ad4e56eb374a74c5755162a703412d6319"},
      // 百五 reads as the fraction 0.05, which reads as season 0.
      {"/tv/Show/第百五季/第1集.mkv", 1, 21, 0, "/tv/Show", "dd8ebb09592a83051cadc20ddaaacef8e9b02b2b",
       "/tv/Show/第百五季/tv/Show/第百五季", "81cfdd5df03ad10442f951090bf57f86f2428434"},
      // İ keeps its two bytes when lowered, so the cut still lands after "Season".
      {"/tv/İ/Season 2/E05.mkv", 5, 16, 2, "/tv/İ/Season", "f62eb25aca584d9a8feac1f97b4f47aa6ddbe507", "", ""},
      // A bare name: the directory is ".", so offsets are one more than in the
      // name, and the prefix ends inside 第.
      {"第05集.mp4", 5, 1, -1, "\xe7", "132ccf0bbeffce4af8e88c1c38cb67d38432976f", ".\xe7",
       "e4215216951941d6b42b4eaf623f6237408d42f7"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    const auto episode = parseEpisodeIndex(c.path);
    ASSERT_TRUE(episode.has_value());
    EXPECT_EQ(episode->Val, c.episode);
    EXPECT_EQ(episode->StartIndex, c.start);

    const TvHash tv = GetTvHash(c.path);
    EXPECT_EQ(tv.episode, c.episode);
    EXPECT_EQ(tv.season, c.season);
    EXPECT_EQ(tv.prefix, c.showPrefix);
    EXPECT_EQ(tv.hash, c.showHash);

    if (c.seasonInput.empty()) continue;
    const SeasonHash season = GetSeasonHash(c.path);
    EXPECT_EQ(Dir(c.path) + season.prefix, c.seasonInput);
    EXPECT_EQ(season.hash, c.seasonHash);
    EXPECT_EQ(season.episode, c.episode);
  }
}

TEST(TvHashTest, EpisodeParsers) {
  struct Case {
    std::string path;
    std::int64_t episode;  // 0: none
    float confidence;
  } cases[] = {
      {"/tv/Show/Show.EP12.mkv", 12, 1.0f},
      {"/tv/Show/第十二集.mkv", 12, 1.0f},
      {"/tv/Show/Show - Ch 7.mkv", 7, 1.0f},
      // "5.1" is no episode; the one standalone number is.
      {"/tv/Show/Show 5.1 07.mkv", 7, 0.9f},
      {"/tv/Show/Show08.mkv", 8, 0.8f},
      {"/tv/Show/Show010.mkv", 10, 0.8f},
      // Two standalone numbers are ambiguous.
      {"/tv/Show/Show 01 - 02.mkv", 0, 0},
      {"/tv/Show/第百五集.mkv", 0, 0},
      {"/tv/Show/Season 2/Extras.mkv", 0, 0},
      {"/tv/Show/Show 0.mkv", 0, 0},
      // Bytes of a legacy encoding (GBK 第) count as non-digits, non-letters.
      {"/tv/Show/\xb5\xda" "05.mkv", 5, 0.8f},
      {"/tv/Show/x\xff"
       "E05.mkv",
       5, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto episode = parseEpisodeIndex(c.path);
    if (c.episode == 0) {
      EXPECT_FALSE(episode.has_value());
      continue;
    }
    ASSERT_TRUE(episode.has_value());
    EXPECT_EQ(episode->Val, c.episode);
    EXPECT_EQ(episode->Confidence, c.confidence);
  }
}

TEST(TvHashTest, SeasonParsers) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"/tv/Show Season Two (2010)/E05.mkv", 2},
      // The number word needs a non-letter on both sides.
      {"/tv/Show Season Two/E05.mkv", -1},
      {"/tv/Season Two (2010)/E05.mkv", -1},
      {"/tv/Show Book: Four /01.mkv", 4},
      {"/tv/Show/第三季/01.mkv", 3},
      {"/tv/Show/第 3 部/01.mkv", 3},
      {"/tv/Show/SE2/01.mkv", 2},
      // A bare number is a file, not a folder: no season.
      {"/tv/Show/02.mkv", -1},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(ParseSeasonIndex(path).value_or(NumberAttr{.Val = -1}).Val, want) << path;
  }
}

TEST(TvHashTest, NoEpisodeGivesNothing) {
  // A season alone is not enough.
  const TvHash tv = GetTvHash("/tv/Show/Season 2/Extras.mkv");
  EXPECT_EQ(tv.hash, "");
  EXPECT_EQ(tv.prefix, "");
  EXPECT_EQ(tv.season, 0);
  EXPECT_EQ(tv.episode, 0);
  const SeasonHash season = GetSeasonHash("/tv/Show/Season 2/Extras.mkv");
  EXPECT_EQ(season.hash, "");
  EXPECT_EQ(season.episode, 0);
}

TEST(TvHashTest, CutBeyondThePathGivesNothing) {
  // Seven separators inserted between the scripts push the episode's offset
  // past the end of the given name.
  const std::string path = "ab中ab中ab中ab中 5.mkv";
  const auto episode = parseEpisodeIndex(path);
  ASSERT_TRUE(episode.has_value());
  EXPECT_EQ(episode->Val, 5);
  EXPECT_GT(episode->StartIndex, static_cast<std::int64_t>(path.size()));
  const TvHash tv = GetTvHash(path);
  EXPECT_EQ(tv.hash, "");
  EXPECT_EQ(tv.episode, 0);
  EXPECT_EQ(GetSeasonHash(path).hash, "");
}

}  // namespace
}  // namespace zelk::video_util
