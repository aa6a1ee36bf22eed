/*
 * Normalises a file name so that number patterns can be matched against it. stdFilename drives the
 * work: it separates directory and extension, lower-cases the name, drops a copy marker, then runs
 * the name through steps that split it at script changes, join broken technical words, remove
 * those words and remove a website. Each step takes and returns a whole text, and the order
 * matters because each relies on the separators left by the one before.
 */
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <chrono>

#include "infra/textx/textx.h"
#include "internal/util/paths.h"
#include "zelkvideo/video-util/internal.h"

namespace zelk::video_util {
namespace {

// The values are single bits, so the classes met so far can be collected in one unsigned.
enum CharClass : unsigned { kDigit = 1, kLatin = 2, kCjk = 4, kOther = 8 };

CharClass Classify(char32_t c) {
  // Above 0xFF, ICU decides, so a full-width digit such as "５" counts as a digit too.
  if (c <= 0xFF ? (c >= U'0' && c <= U'9') : u_isdigit(static_cast<UChar32>(c))) return kDigit;
  UErrorCode err = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &err);
  if (U_FAILURE(err)) return kOther;
  if (script == USCRIPT_LATIN) return kLatin;
  // Japanese kana and Korean hangul are treated like Chinese characters.
  if (script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA || script == USCRIPT_HANGUL) {
    return kCjk;
  }
  return kOther;
}

// bytes is a view into the text being split, so a run must not outlive that text.
struct RunChar {
  std::string_view bytes;
  CharClass cls;
};

// A "." between Chinese and Latin script, and between digits and Latin
// letters that follow Chinese ("第1集abc" -> "第1集.abc", "中文2160p" ->
// "中文2160.p"), so the parts split like words.
void insertSeperatorToBuffer(const std::vector<RunChar>& run, std::string& out) {
  // The run must not be empty; insertSeperator passes runs of two characters or more.
  unsigned seen = run[0].cls;
  out += run[0].bytes;
  for (std::size_t i = 1; i < run.size(); ++i) {
    const CharClass p = run[i - 1].cls;
    const CharClass c = run[i].cls;
    // The index tests keep a single Latin letter at either end attached: "中文a" and "a中文" stay
    // whole. The digit case needs a Chinese character since the last inserted dot, so plain
    // "2160p" is not cut.
    const bool insert = (p == kCjk && c == kLatin && i != run.size() - 1) || (p == kLatin && c == kCjk && i >= 2) ||
                        (p == kDigit && c == kLatin && (seen & kCjk) != 0);
    if (insert) {
      out += '.';
      // Starting over after a dot protects codes that follow it: "中文x264p" becomes "中文.x264p",
      // with no second dot before the "p".
      seen = c;
    } else {
      seen |= c;
    }
    out += run[i].bytes;
  }
}

}  // namespace

std::string insertSeperator(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::vector<RunChar> run;
  auto flush = [&] {
    if (run.size() >= 2) {
      insertSeperatorToBuffer(run, out);
    } else if (!run.empty()) {
      out += run[0].bytes;
    }
    run.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = NextCodePoint(text, i);
    const std::string_view bytes = text.substr(i, c.len);
    if (IsSeparator(c.cp)) {
      flush();
      out += bytes;
    } else {
      run.push_back({bytes, Classify(c.cp)});
    }
    i += c.len;
  }
  // The text need not end in a separator, so the last run is still waiting here.
  flush();
  return out;
}

bool isFileSize(std::string_view text) {
  std::string upper(TrimBy(text, IsWhiteSpace));
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  }
  return Matches(FileSizePattern(), upper);
}

bool isYYYYMMDD(std::string_view text) {
  if (text.size() != 8) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  auto number = [&](std::size_t from, std::size_t count) {
    int v = 0;
    for (std::size_t i = from; i < from + count; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  // The calendar check rejects eight digits that are no date: "20240229" passes, "20230229" does
  // not.
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                         std::chrono::month(static_cast<unsigned>(number(4, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(6, 2)))};
  return date.ok();
}

std::string mergeMetaWords(std::string_view text) {
  const SplitText split = SplitAt(text, IsSpaceSeparator);
  const std::vector<std::string>& t = split.tokens;
  std::vector<std::string> merged;
  for (std::size_t i = 0; i < t.size();) {
    if (i + 2 < t.size()) {
      // Three tokens are tried before two, so "dts.5.1" becomes "dts51" and "2023.01.05" becomes
      // "20230105". Left apart, the 01 and 05 of a date would look like standalone episode
      // numbers.
      std::string three = textx::Join({t[i], t[i + 1], t[i + 2]}, "");
      if (IsMetaWord(three) || isYYYYMMDD(three)) {
        merged.push_back(std::move(three));
        i += 3;
        continue;
      }
    }
    if (i + 1 < t.size()) {
      std::string two = textx::Join({t[i], t[i + 1]}, "");
      // Joins pairs such as "web-dl" into "webdl" and "700 mb" into "700mb", which removeMeta can
      // then recognise as one token.
      if (IsMetaWord(two) || isFileSize(two)) {
        merged.push_back(std::move(two));
        i += 2;
        continue;
      }
    }
    merged.push_back(t[i]);
    ++i;
  }
  // The input's separators follow the output tokens in order, so after a
  // merge they shift left ("x.dts.5.1.y" -> "x.dts51.y.").
  std::string out;
  for (std::size_t k = 0; k < merged.size(); ++k) {
    out += merged[k];
    // At most one separator is written per token, so surplus ones are dropped: five tokens merged
    // into three use three of the four separators. The one left at the end is trimmed by
    // stdFilename.
    if (k < split.separators.size()) out += split.separators[k];
  }
  return out;
}

std::string removeMeta(std::string_view text) {
  bool hasSeparator = false;
  for (std::size_t i = 0; i < text.size() && !hasSeparator;) {
    const CodePoint c = NextCodePoint(text, i);
    hasSeparator = IsSeparator(c.cp);
    i += c.len;
  }
  // A name that is one single word is kept even if it is a meta word, so a file called "hd" does
  // not lose its name.
  if (!hasSeparator) return std::string(text);

  const SplitText split = SplitAt(text, IsSeparator);
  std::string out;
  std::string pending;
  for (std::size_t k = 0; k < split.tokens.size(); ++k) {
    const std::string& token = split.tokens[k];
    if (token.size() > 1 && (IsMetaWord(token) || isFileSize(token))) {
      // Replaces the separator still waiting, so a row of removed words leaves one mark:
      // "show.1080p.x264.end" becomes "show|end". It is written only before a later kept token, so
      // "show.1080p" becomes just "show".
      pending = "|";  // marks where words were removed
      continue;
    }
    out += pending;
    out += token;
    pending = k < split.separators.size() ? split.separators[k] : std::string();
  }
  return out;
}

std::string stdFilename(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string_view ext = util::Ext(file);
  std::string name = LowerKeepLength(file.substr(0, file.size() - ext.size()));

  // At most one marker is removed. This has to happen before trimming, which would turn "show(1)"
  // into "show(1" and leave a 1 that reads as an episode.
  for (std::string_view marker : {"(1)", "(2)", "(3)", "_1", "_2", "_3"}) {
    if (name.ends_with(marker)) {
      name.resize(name.size() - marker.size());
      break;
    }
  }
  // Runs from the inside out: splitting first, then joining, since removeMeta only recognises
  // whole tokens.
  name = removeWebsite(removeMeta(mergeMetaWords(insertSeperator(name))));
  // The extension is added after trimming and keeps its original case.
  const std::string cleaned = std::string(TrimBy(name, IsSeparator)) + std::string(ext);

  if (dir.empty()) return cleaned;
  // With neither name nor extension left, the result is the directory alone.
  if (cleaned.empty()) return util::CleanPath(dir);
  return util::CleanPath(std::string(dir) + cleaned);
}

}  // namespace zelk::video_util
