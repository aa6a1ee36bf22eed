/*
 * Holds the fixed vocabulary for cleaning file names and recognising numbers in them: word sets,
 * separator tests and compiled RE2 patterns. The sets and patterns are function-local statics,
 * built by the first call that needs them; C++ runs that step once even with several threads, and
 * they are only read afterwards. Word lookups compare exactly and the entries are lower case, so
 * text has to be lower-cased before it is looked up.
 */
#include <re2/re2.h>

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

#include "zelkvideo/video-util/internal.h"

namespace zelk::video_util {
namespace {

using WordSet = std::unordered_set<std::string_view>;

// The set stores views, not strings, so each entry must point at text that outlives it: a literal
// or the static array below.
const WordSet& MetaWords() {
  static const WordSet words = [] {
    WordSet set = {
        "2160p",    "4k",          "1440p",    "2k",
        "1080p",    "fhd",         "720p",     "hd",
        "480p",     "sd",          "uhd",      "hdr",
        "hdr10",    "dv",          "remux",    "hmax",
        "hevc",     "h265",        "avc",      "x264",
        "x265",     "av1",         "vp9",      "10bit",
        "8bit",     "hq",          "60fps",    "120fps",
        "24fps",    "30fps",       "dtshd",    "atmos",
        "aac",      "ac3",         "flac",     "webdl",
        "webrip",   "bluray",      "bd25",     "hdtv",
        "dvdscr",   "cam",         "ts",       "bestxz",
        "evo",      "directorcut", "extended", "unrated",
        "repack",   "proper",      "dvd",      "rmvb",
        "国语中字", "dvdrip",      "高清",     "cn",
        "scr",      "xvid",        "xscr",     "subbed",
        "limited",  "r5",          "3audios",  "bdrip",
        "pptrip",   "hdrvrip",     "ppvrip",   "人人影视高清发布组",
        "tc",       "readnfo",     "imagine",  "bluraycasino",
        "muhd",     "frds",        "dc",       "sp",
        "themovie", "vc1",         "seezn",    "netflix",
        "shd",      "dts",         "beitai",   "mnhd",
        "oad",      "国粤日三语",  "软字幕",   "默认国语音频",
        "硬字幕",   "国粤双语",    "中字",     "电影港",
        "电影天堂",
    };
    // Audio words: each codec with each channel layout (dts51, ddp20, ...).
    static const std::array<std::string, 27> audio = [] {
      // 27 is nine codecs times three layouts. A new codec or layout needs a larger size here and
      // in the declaration, as k is not checked.
      std::array<std::string, 27> a;
      std::size_t k = 0;
      for (const char* codec : {"dts", "ddp", "dd", "flac", "aac", "ma", "truehd", "atmos", "hd"}) {
        for (const char* channels : {"51", "20", "71"}) a[k++] = std::string(codec) + channels;
      }
      return a;
    }();
    // The views point into the static array at its final address; with a plain local array they
    // would dangle once the lambda returns.
    for (const std::string& w : audio) set.insert(w);
    return set;
  }();
  return words;
}

const WordSet& TopLevelDomains() {
  static const WordSet tlds = {
      "com",    "org",  "net",   "edu",  "gov",  "mil",  "int", "me",  "ws",   "io",  "ai",   "app",  "dev",   "tech",
      "online", "site", "store", "shop", "blog", "info", "xyz", "top", "club", "fun", "live", "work", "space", "cn",
      "us",     "uk",   "jp",    "kr",   "de",   "fr",   "ru",  "in",  "br",   "ca",  "au",   "nl",   "es",    "it",
      "se",     "no",   "dk",    "fi",   "ch",   "at",   "be",  "mx",  "ar",   "za",  "nz",   "sg",   "hk",    "tw",
      "my",     "th",   "vn",    "ph",   "id",   "tr",   "pl",  "gr",  "cz",   "hu",  "ro",   "bg",   "ua",    "kz",
      "il",     "ae",   "sa",    "qa",   "kw",   "bh",   "om",  "eg",  "ma",   "tn",  "dz",   "ly",
  };
  return tlds;
}

}  // namespace

// mergeMetaWords joins words across these characters only, so "dts.5.1" can become one word but
// words on two sides of a bracket cannot.
bool IsSpaceSeparator(char32_t c) {
  return c == U' ' || c == U'.' || c == U'+' || c == U'-' || c == U'_';
}

bool IsWrapSeparator(char32_t c) {
  return std::u32string_view(U"|[]【】《》()（）").find(c) != std::u32string_view::npos;
}

bool IsSeparator(char32_t c) {
  return IsSpaceSeparator(c) || IsWrapSeparator(c);
}

bool IsMetaWord(std::string_view word) {
  return MetaWords().contains(word);
}

bool IsTopLevelDomain(std::string_view tld) {
  return TopLevelDomains().contains(tld);
}

std::int64_t NumberWordValue(std::string_view word) {
  static constexpr std::array<std::string_view, 10> kWords = {"one", "two",   "three", "four", "five",
                                                              "six", "seven", "eight", "nine", "ten"};
  // The value is the table index plus one: "three" sits at index 2 and gives 3. That leaves 0 free
  // to mean that the word is not in the table.
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<std::int64_t>(i) + 1;
  }
  return 0;
}

// Knows upper-case units only, so isFileSize raises the case first: "1.5GB" and "700M" match,
// "700" and "1.5gb" do not.
const RE2& FileSizePattern() {
  static const RE2 re(R"(^\d+(?:\.\d+)?\s*(?:[MGT]B|[MGT])$)");
  return re;
}

// A label is a first and a last character around at most 61 others, which makes the 63 that DNS
// allows. The final label needs two letters or more but is not compared with the domain list.
const RE2& HostPattern() {
  static const RE2 re(R"(^([a-zA-Z0-9]([a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,}(:\d+)?(/[^\s]*)?$)");
  return re;
}

// n runs from 1 to 5 and is used as an index without a check. In each pattern the first group
// holds the number.
const RE2& EpisodePattern(int n) {
  // The first pattern refuses a letter before the keyword, so "s01e05" matches at the "e" but
  // "the05" does not. The last one allows no other digit earlier in the name.
  static const RE2 patterns[] = {
      R"((?i)(?:^|[^A-Za-z])(?:E|Episode|Ep|Ch)\s*(\d{1,4})\s*(?:\D|$))",
      R"(第\s*(\d{1,4})\s*([集话話回회]))",
      R"(第\s*([一二三四五六七八九十百千]{1,7})\s*([集话話回회]))",
      R"((?:[\|.\s\-\[\]_]|^)(\d{1,3})(?:[\|.\s\-\[\]_]|$))",
      R"((?:^\D+)(\d{1,4})(?:$))",
  };
  return patterns[n - 1];
}

// n runs from 1 to 4, unchecked as well. The last pattern captures a number word and needs a
// character on both sides, so "my season two end" matches but a text ending in "two" does not.
const RE2& SeasonPattern(int n) {
  static const RE2 patterns[] = {
      R"((?i)(?:^|[^A-Za-z])(?:S|Season|SE)\s*(\d{1,3})\s*(?:\D|$))",
      R"(第\s*(\d{1,4})\s*([季部]))",
      R"(第\s*([一二三四五六七八九十百千]{1,7})\s*([季部]))",
      R"((?i)[^A-Za-z](?:book|season)[\s:]+(one|two|three|four|five|six|seven|eight|nine|ten)[^A-Za-z])",
  };
  return patterns[n - 1];
}

}  // namespace zelk::video_util
