/*
 * Finds the episode number in a file path, with its position and a confidence. The path is cleaned
 * by stdFilename, directory and extension are cut off, and six parsers that share no state each
 * offer at most one candidate from the remaining name. The highest confidence wins, the earlier
 * position breaks a tie, and the winner's byte offsets are then moved from the name to the cleaned
 * path.
 */
#include <re2/re2.h>

#include <algorithm>
#include <exception>

#include "infra/zlog/zlog.h"
#include "internal/util/paths.h"
#include "zelkvideo/video-util/chinese2digits/chinese2digits.h"
#include "zelkvideo/video-util/internal.h"

namespace zelk::video_util {
namespace {

using Candidate = std::optional<NumberAttr>;

std::int64_t Offset(std::size_t n) {
  return static_cast<std::int64_t>(n);
}

// The lower bound shared by five of the parsers: a value of 0 or less gives no candidate, so it
// can never win the sort.
Candidate AtLeastOne(std::int64_t value, std::size_t start, std::size_t stop, float confidence) {
  if (value < 1) return std::nullopt;
  return NumberAttr{value, Offset(start), Offset(stop), confidence};
}

// "05" as the whole name.
Candidate parseSimpleNumberEpisode(std::string_view name) {
  return AtLeastOne(ReadIntegerNoLeadingZeros(name), 0, name.size(), 1.0f);
}

// "s01e05", "ep 5", "ch12".
Candidate parseENEpisode(std::string_view name) {
  auto m = FindFirst(EpisodePattern(1), name);
  if (!m) return std::nullopt;
  // The span covers the digits alone: for "ep05" it is 2 to 4, without the keyword.
  return AtLeastOne(ReadIntegerNoLeadingZeros(m->group.text), m->group.begin, m->group.end, 1.0f);
}

// "第05集".
Candidate parseCJKNumberEpisode(std::string_view name) {
  auto m = FindFirst(EpisodePattern(2), name);
  if (!m) return std::nullopt;
  // Here the span starts at 第 but still stops after the digits: "第05集" gives 0 to 5, as 第 takes
  // three bytes in UTF-8.
  return AtLeastOne(ReadIntegerNoLeadingZeros(m->group.text), m->match.begin, m->group.end, 1.0f);
}

// "第十二集". A numeral the converter cannot read gives nothing.
Candidate parseChineseDigitsEpisode(std::string_view name) {
  auto m = FindFirst(EpisodePattern(3), name);
  if (!m) return std::nullopt;
  auto numbers = chinese2digits::TakeChineseNumberFromString(m->group.text);
  // A unit alone, as in "第百集", converts to an empty list without an error, so both cases must be
  // ruled out before front().
  if (!numbers || numbers->empty()) return std::nullopt;
  return AtLeastOne(ReadInteger(numbers->front()), m->match.begin, m->group.end, 1.0f);
}

// "show - 05 - title": the one standalone number of one to three digits. The
// parts of "5.1" or "2.0" do not count, and two standalone numbers are
// ambiguous.
Candidate parseNumberPartEpisode(std::string_view name) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  Candidate only;
  int qualifying = 0;
  for (const Found& m : FindAll(EpisodePattern(4), name)) {
    const std::size_t s = m.group.begin;
    const std::size_t e = m.group.end;
    // In "5.1" this test drops the 1 and the next one drops the 5. The bounds come first so that
    // both neighbours are read inside the name.
    if (s >= 2 && name[s - 1] == '.' && isDigit(name[s - 2])) continue;
    if (e + 1 < name.size() && name[e] == '.' && isDigit(name[e + 1])) continue;
    const std::int64_t value = ReadIntegerNoLeadingZeros(m.group.text);
    if (value < 1) continue;
    // Equal numbers are counted separately, so a name with a standalone 05 in two places gives
    // nothing.
    ++qualifying;
    only = NumberAttr{value, Offset(s), Offset(e), 0.9f};
  }
  return qualifying == 1 ? only : std::nullopt;
}

// "show08": digits ending a name that starts with a non-digit.
Candidate parseNumberSuffixEpisode(std::string_view name) {
  auto m = FindFirst(EpisodePattern(5), name);
  if (!m) return std::nullopt;
  // With 0.8 against 0.9 and 1.0 elsewhere, this candidate wins only when no other parser has one.
  return AtLeastOne(ReadIntegerNoLeadingZeros(m->group.text), m->group.begin, m->group.end, 0.8f);
}

}  // namespace

// The returned offsets fit the output of stdFilename, not the path passed in, because cleaning can
// remove or add bytes.
std::optional<NumberAttr> parseEpisodeIndex(std::string_view path) {
  try {
    const std::string cleaned = LowerKeepLength(stdFilename(path));
    const std::size_t slash = cleaned.rfind('/');
    const std::string_view last =
        slash == std::string::npos ? std::string_view(cleaned) : std::string_view(cleaned).substr(slash + 1);
    // With the extension left on, "show.mp4" would match the suffix pattern and read as episode 4.
    const std::string_view name = last.substr(0, last.size() - util::Ext(last).size());

    std::vector<NumberAttr> candidates;
    for (auto parser : {parseSimpleNumberEpisode, parseENEpisode, parseCJKNumberEpisode, parseChineseDigitsEpisode,
                        parseNumberPartEpisode, parseNumberSuffixEpisode}) {
      if (auto c = parser(name)) candidates.push_back(*c);
    }
    if (candidates.empty()) return std::nullopt;
    // For the name "show - 05" the standalone parser offers 5 with 0.9 and the suffix parser 5
    // with 0.8, so the first is taken. The stable sort keeps parser order for candidates equal in
    // both keys.
    std::stable_sort(candidates.begin(), candidates.end(), [](const NumberAttr& a, const NumberAttr& b) {
      return a.Confidence != b.Confidence ? a.Confidence > b.Confidence : a.StartIndex < b.StartIndex;
    });
    // Offsets count in the cleaned path without the "/" before the name.
    NumberAttr winner = candidates.front();
    const auto dirLength = Offset(Dir(cleaned).size());
    winner.StartIndex += dirLength;
    winner.StopIndex += dirLength;
    return winner;
  } catch (const std::exception& e) {
    // A standard exception ends as a log entry and an empty result, which a caller cannot tell
    // from a name without an episode.
    zlog::Entry().WithField("error", e.what()).Error("parse episode index panic: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace zelk::video_util
