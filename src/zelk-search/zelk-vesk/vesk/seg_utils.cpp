// Output forms of the shortest-path segmentation, frequency suggestion and the
// offsets of words for the full-text index.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "zelk-search/zelk-vesk/hmm/scratch.h"
#include "zelk-search/zelk-vesk/vesk/segment_words.h"
#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace zelk::vesk {
namespace {

// A word in search mode: its sub-words from the first one that has sub-words
// of its own (or is Japanese kana), each expanded the same way, then the word.
template <typename Emit>
void Expand(const Token& token, const Emit& emit) {
  // Once set, the marker stays set. With sub-words A, B and C of which B alone has several parts,
  // A is skipped and the output is B's expansion, B, C and then the word. The recursion ends
  // because segmentPath does not let an entry be its own sub-word, so sub-words keep getting
  // shorter.
  bool marker = false;
  for (const Segment& sub : token.segments) {
    const Token& t = *sub.token;
    if (!marker && (t.segments.size() > 1 || (!t.text.empty() && IsJp(t.text[0])))) marker = true;
    if (marker) Expand(t, emit);
  }
  emit(token);
}

// The list forms below share this walk, so they agree on order and on skipping segments without a
// token.
template <typename Emit>
void Walk(const std::vector<Segment>& segs, bool searchMode, const Emit& emit) {
  for (const Segment& s : segs) {
    if (s.token == nullptr) continue;
    if (searchMode) {
      Expand(*s.token, emit);
    } else {
      emit(*s.token);
    }
  }
}

// RuneOffsets adds the end of the text to the starts, hence the minus one: "中a" gives 0, 3, 4 and
// so 2, and an empty string gives 0.
std::size_t RuneCount(std::string_view s) {
  return RuneOffsets(s).size() - 1;
}

}  // namespace

std::vector<std::string> ToSlice(const std::vector<Segment>& segs, bool searchMode) {
  std::vector<std::string> out;
  out.reserve(segs.size());
  Walk(segs, searchMode, [&](const Token& t) { out.push_back(t.Text()); });
  return out;
}

// Each word is followed by a space, the last one too: a lone "a" that no entry covers comes out as
// "a/x ".
std::string ToString(const std::vector<Segment>& segs, bool searchMode) {
  std::string out;
  Walk(segs, searchMode, [&](const Token& t) {
    out += t.Text();
    out += '/';
    out += t.pos;
    out += ' ';
  });
  return out;
}

std::vector<SegPos> ToPos(const std::vector<Segment>& segs, bool searchMode) {
  std::vector<SegPos> out;
  Walk(segs, searchMode, [&](const Token& t) { out.push_back({t.Text(), t.pos}); });
  return out;
}

namespace {

struct SliceScratch {
  Elements elements;
  std::vector<PathStep> steps;
  PathScratch path;
  // Counts the room held, by capacity and not by size, because the arrays keep it from one use to
  // the next.
  std::size_t Bytes() const {
    return elements.buffer.capacity() + hmm::CapacityBytes(elements.list) + hmm::CapacityBytes(steps) + path.Bytes();
  }
};

}  // namespace

std::vector<std::string> Segmenter::Slice(std::string_view text, bool searchMode) const {
  // The same words as ToSlice over internalSegment, without making
  // pseudo-entries: a word's elements are contiguous in the divided text.
  std::vector<std::string> out;
  if (text.empty()) return out;
  // Nothing below relies on the leased arrays being empty: SplitElementsInto and segmentPath reset
  // what they fill. The views in the element list point into the leased buffer, so the words are
  // copied out before the lease ends.
  hmm::ScratchLease<SliceScratch> work;
  const Elements& e = work->elements;
  const std::vector<PathStep>& steps = work->steps;
  SplitElementsInto(*this, text, work->elements);
  segmentPath(Dict.get(), e.list, searchMode, work->steps, work->path);
  out.reserve(steps.size());
  for (const PathStep& step : steps) {
    // An element without an entry has nothing to expand, so in search mode too it falls through to
    // the copy from the text.
    if (searchMode && step.token != nullptr) {
      Expand(*step.token, [&](const Token& t) { out.push_back(t.Text()); });
      continue;
    }
    // The word runs from the start of its first element to the end of its last. For "北" at bytes 0
    // to 3 and "京" at 3 to 6, that is 6 bytes from 0.
    const std::string_view first = e.list[step.first], last = e.list[step.first + step.count - 1];
    out.emplace_back(first.data(), static_cast<std::size_t>(last.data() + last.size() - first.data()));
  }
  return out;
}

std::string Segmenter::String(std::string_view text, bool searchMode) const {
  // The segmentation must stay alive in this variable, since segments may point at the
  // pseudo-entries it owns.
  Segmentation s = internalSegment(text, searchMode);
  return ToString(s.segments, searchMode);
}

std::vector<SegPos> Segmenter::Pos(std::string_view text, bool searchMode) const {
  Segmentation s = internalSegment(text, searchMode);
  return ToPos(s.segments, searchMode);
}

std::string Segmenter::PosStr(const std::vector<SegPos>& pairs, std::string_view sep) const {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += sep;
    out += pairs[i].Text;
    if (!SkipPos) {
      out += '/';
      out += pairs[i].Pos;
    }
  }
  return out;
}

std::string CutStr(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

// For one word this gives the frequency at which it outweighs its own pieces; for several, a
// frequency at which the joined word does not outweigh them. With a total of 1024 and pieces of
// 256 and 128, p is 1/4 * 1/8 = 1/32 and p * total is 32: the single word gets at least 33, the
// joined word at most 32.
double Segmenter::SuggestFreq(const std::vector<std::string>& words) const {
  if (words.empty()) return 0;
  const double total = Dict ? Dict->TotalFreq() : 0;
  double p = 1;
  auto multiply = [&](std::string_view w) {
    FindResult f = Find(w);
    // A piece the dictionary lacks leaves p unchanged.
    if (f.found) p = p * f.freq / total;
  };
  if (words.size() == 1) {
    for (const std::string& piece : Cut(words[0], false)) multiply(piece);
    FindResult f = Find(words[0]);
    // The result is never below the frequency the word already has.
    return std::max(std::trunc(p * total) + 1, f.found ? f.freq : 1);
  }
  std::string joined;
  for (const std::string& w : words) {
    multiply(w);
    joined += w;
  }
  FindResult f = Find(joined);
  // The joined word's frequency is never raised here, and one the dictionary lacks gets 0.
  return std::min(std::trunc(p * total), f.found ? f.freq : 0);
}

namespace {

// Searches from the end, without overlaps, then reverses into ascending order. The direction
// matters: "aa" in "aaa" is found at 1, not at 0. An empty word is refused first, because it would
// match at end each time and the loop would not finish.
std::vector<int> OccurrencesOf(std::string_view data, std::string_view word) {
  std::vector<int> found;
  if (word.empty()) return found;
  std::size_t end = data.size();
  while (end >= word.size()) {
    std::size_t p = data.substr(0, end).rfind(word);
    if (p == std::string_view::npos) break;
    found.push_back(static_cast<int>(p));
    end = p;
  }
  std::reverse(found.begin(), found.end());
  return found;
}

}  // namespace

std::map<std::string, std::vector<int>> FindAllOccs(std::string_view data, const std::vector<std::string>& words) {
  std::map<std::string, std::vector<int>> out;
  for (const std::string& w : words) {
    std::vector<int> occ = OccurrencesOf(data, w);
    // A word without occurrences still gets an empty list, and one listed twice gets its offsets
    // twice: "a", "a" in "aba" gives 0, 2, 0, 2.
    auto& list = out[w];
    list.insert(list.end(), occ.begin(), occ.end());
  }
  return out;
}

std::vector<AnalyzeToken> Segmenter::Analyze(const std::vector<std::string>& words,
                                             std::optional<std::string_view> text, std::optional<bool> flag) const {
  std::vector<AnalyzeToken> out;
  if (words.empty()) return out;
  out.reserve(words.size());
  if (!text) {
    int start = 0;
    for (std::size_t k = 0; k < words.size(); ++k) {
      const std::string& w = words[k];
      // It is the presence of flag that counts, not its value: without it lengths are bytes, with
      // it code points. The words "中a" and "b" span 0-4 and 4-5 in bytes, 0-2 and 2-3 in code
      // points.
      int len = static_cast<int>(flag ? RuneCount(w) : w.size());
      FindResult f = Find(w);
      out.push_back({start, start + len, static_cast<int>(k), 0, {}, w, f.freq, std::string(f.pos)});
      start += len;
    }
    return out;
  }
  // Offsets refer to this lowered text, which can differ in length from the caller's.
  const std::string lowered = lowerCaseText ? ToLower(*text) : std::string(*text);
  // The occurrence list of a word listed c times is its occurrences repeated c
  // times, so the m-th equal word takes occurrence m modulo their number;
  // computing each distinct word once keeps long lists cheap.
  std::unordered_map<std::string_view, std::vector<int>> occ;
  // Both maps are keyed by views of the strings in words, which stay unchanged for the whole call.
  std::unordered_map<std::string_view, std::size_t> seen;
  const int textLen = static_cast<int>(lowered.size());
  int start = 0;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string& w = words[k];
    auto [it, fresh] = occ.try_emplace(w);
    if (fresh) it->second = OccurrencesOf(lowered, w);
    std::size_t m = seen[w]++;
    // For "ab" at 0 and 3, a third "ab" wraps round to 0. A word not found keeps the start of the
    // word before it.
    if (!it->second.empty()) start = it->second[m % it->second.size()];
    // A word the filters changed may not occur in the text; its end is kept
    // inside the text so that nobody slices past it.
    int end = std::min(start + static_cast<int>(w.size()), textLen);
    FindResult f = Find(w);
    out.push_back({start, end, static_cast<int>(k), 0, {}, w, f.freq, std::string(f.pos)});
  }
  return out;
}

}  // namespace zelk::vesk
