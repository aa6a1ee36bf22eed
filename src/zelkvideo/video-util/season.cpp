/*
 * Finds the season number in a path by cutting it at each "/" and running five parsers over every
 * non-empty part. A parser that finds exactly one number adds a candidate; one that finds several
 * only widens a range, which later lets a folder named by a bare number count. After the last part
 * the candidates are ranked by confidence and position, and the winning number is reported at its
 * earliest place. The parsers read a lowered copy that keeps byte offsets.
 */
#include <re2/re2.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "infra/zlog/zlog.h"
#include "internal/util/paths.h"
#include "zelkvideo/video-util/chinese2digits/chinese2digits.h"
#include "zelkvideo/video-util/internal.h"

namespace zelk::video_util {
namespace {

using Candidates = std::vector<NumberAttr>;

NumberAttr At(std::int64_t value, std::size_t start, std::size_t stop, float confidence) {
  return {value, static_cast<std::int64_t>(start), static_cast<std::int64_t>(stop), confidence};
}

// "s02", "season 2", "se2".
Candidates parseENSeason(std::string_view part, bool, std::int64_t, std::int64_t) {
  Candidates out;
  for (const Found& m : FindAll(SeasonPattern(1), part)) {
    // The range covers the number alone, so a cut at its start keeps the word before it.
    out.push_back(At(ReadIntegerNoLeadingZeros(m.group.text), m.group.begin, m.group.end, 1.0f));
  }
  return out;
}

// "第2季".
Candidates parseCJKNumberSeason(std::string_view part, bool, std::int64_t, std::int64_t) {
  Candidates out;
  for (const Found& m : FindAll(SeasonPattern(2), part)) {
    // Starts at the whole match, not at the digits: "/tv/剧名/第2季" is cut to "/tv/剧名", without 第.
    out.push_back(At(ReadIntegerNoLeadingZeros(m.group.text), m.match.begin, m.group.end, 1.0f));
  }
  return out;
}

// "第三季". A numeral the converter cannot read silences the whole parser.
Candidates parseChineseDigitsSeason(std::string_view part, bool, std::int64_t, std::int64_t) {
  Candidates out;
  for (const Found& m : FindAll(SeasonPattern(3), part)) {
    auto numbers = chinese2digits::TakeChineseNumberFromString(m.group.text);
    if (!numbers) return {};
    if (numbers->empty()) continue;
    // A fraction reads as 0: 百五 converts to 0.05, which gives season 0.
    out.push_back(At(ReadInteger(numbers->front()), m.match.begin, m.group.end, 1.0f));
  }
  return out;
}

// "season two", "book: three".
Candidates parseEnNumberSeason(std::string_view part, bool, std::int64_t, std::int64_t) {
  Candidates out;
  for (const Found& m : FindAll(SeasonPattern(4), part)) {
    out.push_back(At(NumberWordValue(LowerKeepLength(m.group.text)), m.group.begin, m.group.end, 1.0f));
  }
  return out;
}

// A folder named by a bare number, once an earlier range of season numbers
// ("S01 - S03") has been seen and the number is not below it.
Candidates parseSimpleNumberSeason(std::string_view part, bool isDir, std::int64_t smallest, std::int64_t largest) {
  if (!isDir) return {};
  const std::int64_t value = ReadIntegerNoLeadingZeros(part);
  // Until a range is seen, largest (-1) is below smallest (the maximum), so nothing passes. Only
  // the lower end limits the value: after "S01 - S03" a folder "07" counts as well. A part that is
  // no number reads as 0 and fails the first test.
  if (value < 1 || value < smallest || largest < smallest) return {};
  return {At(value, 0, part.size(), 0.9f)};
}

}  // namespace

std::optional<NumberAttr> ParseSeasonIndex(std::string_view path) {
  try {
    std::string lowered = LowerKeepLength(path);
    lowered.resize(lowered.size() - util::Ext(path).size());
    const std::string_view l = lowered;

    std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
    std::int64_t largest = -1;
    Candidates candidates;
    for (std::size_t start = 0, k = 0;; ++k) {
      const std::size_t slash = l.find('/', start);
      const bool isDir = slash != std::string_view::npos;
      const std::string_view part = l.substr(start, (isDir ? slash : l.size()) - start);
      // The parts before this one joined by "/": one less than its position.
      const auto prefixLength = static_cast<std::int64_t>(k == 0 ? 0 : start - 1);
      if (!part.empty()) {
        for (auto parser : {parseENSeason, parseCJKNumberSeason, parseChineseDigitsSeason, parseEnNumberSeason,
                            parseSimpleNumberSeason}) {
          Candidates found = parser(part, isDir, smallest, largest);
          if (found.size() == 1) {
            // For "/tv/Show/Season 2" the digit is at 7 in its part and the prefix length is 8,
            // giving 15, one less than its place in the path. The cut is then "/tv/Show/Season",
            // without the space.
            found[0].StartIndex += prefixLength;
            found[0].StopIndex += prefixLength;
            candidates.push_back(found[0]);
          } else if (found.size() > 1) {
            // Several numbers in one part are a range, not a season.
            for (const NumberAttr& c : found) {
              smallest = std::min(smallest, c.Val);
              largest = std::max(largest, c.Val);
            }
          }
        }
      }
      if (!isDir) break;
      start = slash + 1;
    }
    if (candidates.empty()) return std::nullopt;

    // Higher confidence first, then the later position, so in "/tv/Show/Season 2/Show.S01E05.mkv"
    // the file's 1 beats the folder's 2.
    std::stable_sort(candidates.begin(), candidates.end(), [](const NumberAttr& a, const NumberAttr& b) {
      return a.Confidence != b.Confidence ? a.Confidence > b.Confidence : a.StartIndex > b.StartIndex;
    });
    // The leader's number, where it first appears in the path.
    const NumberAttr& leader = candidates.front();
    NumberAttr best = leader;
    for (const NumberAttr& c : candidates) {
      // In "/tv/Show/Season 2/Show.S02E05.1080p.mkv" the file's 2 leads at 23, but the folder's
      // equal 2 at 15 is returned.
      if (c.Val == leader.Val && c.Confidence == leader.Confidence && c.StartIndex < best.StartIndex) best = c;
    }
    return best;
  } catch (const std::exception& e) {
    zlog::Entry().WithField("error", e.what()).Error("parse season index panic: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace zelk::video_util
