// The dictionary-driven cuts: a DAG of dictionary words over the characters,
// the best route through it, and the cuts built on that route.
#include <cmath>
#include <limits>

#include "zelk-search/zelk-vesk/hmm/scratch.h"
#include "zelk-search/zelk-vesk/hmm/utf8.h"
#include "zelk-search/zelk-vesk/vesk/segment_words.h"
#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace zelk::vesk {
namespace {

// One word that may start at the character getDag was asked about. The start is not stored,
// because edges are gathered for one start at a time.
struct DagEdge {
  std::size_t end;  // last character of the word
  double freq;      // what calc uses for this word
};

// The lower-cased text with its character offsets, DAG and best route.
struct Routed {
  std::string text;
  std::vector<std::size_t> off;  // n + 1 byte offsets
  // Entry i is the best log score for the text from character i to the end; entry n is 0, the
  // score of an empty rest.
  std::vector<double> routeFreq;
  // Entry i is the last character, inclusive, of the best word starting at i, so the next word
  // starts at routeIndex[i] + 1.
  std::vector<std::uint32_t> routeIndex;
  // Needs Prepare to have run: with off still empty the unsigned subtraction would wrap.
  std::size_t n() const { return off.size() - 1; }
  // The view points into text, so it is good only until text is next changed.
  std::string_view Piece(std::size_t i, std::size_t j) const {  // characters i..j
    return std::string_view(text).substr(off[i], off[j + 1] - off[i]);
  }
};

// A shared empty dictionary stands in when none is loaded, so the cuts need no null checks and
// treat each character as unknown.
const Dictionary& DictOf(const Segmenter& seg) {
  static const Dictionary kEmpty;
  return seg.Dict ? *seg.Dict : kEmpty;
}

// getDag for start i: words i..j that the dictionary holds with a frequency
// above 0; [i] when none. The trie is walked incrementally, which gives the
// same answers as looking each piece up from the root.
void getDag(const Dictionary& d, const Routed& r, std::size_t i, std::vector<DagEdge>& out) {
  out.clear();
  const auto& trie = d.trie();
  int node = 0;
  for (std::size_t j = i; j < r.n(); ++j) {
    auto w = trie.Walk(node, std::string_view(r.text).substr(r.off[j], r.off[j + 1] - r.off[j]));
    // No key continues along these bytes, so no longer word can match from i either.
    if (!w.ok) break;
    node = w.node;
    int v = trie.RawValue(node);
    if (v >= 0 && d.TokenAt(v).freq > 0) out.push_back({j, d.TokenAt(v).freq});
  }
  if (out.empty()) {
    // An unknown character counts as frequency 1. One that is merely the beginning of longer words
    // is found with frequency 0, whose logarithm is minus infinity; it is still the sole edge, so
    // the route goes through it.
    FindResult f = d.Find(r.Piece(i, i));
    out.push_back({i, f.found ? f.freq : 1});
  }
}

// Worse-than-anything test for scores: NaN (only from a dictionary whose
// entries all have frequency 0) never beats a number.
bool Better(double score, std::size_t j, double best, std::size_t bestJ) {
  if (std::isnan(score)) return false;
  if (std::isnan(best)) return true;
  return score > best || (score == best && j > bestJ);
}

// The work arrays of a routed cut, kept by each thread between calls.
struct RouteScratch {
  Routed r;
  std::vector<DagEdge> dag;
  // Counts capacity, not size, since capacity is the memory that stays held between calls.
  std::size_t Bytes() const {
    return r.text.capacity() + hmm::CapacityBytes(r.off) + hmm::CapacityBytes(r.routeFreq) +
           hmm::CapacityBytes(r.routeIndex) + hmm::CapacityBytes(dag);
  }
};

void Prepare(Routed& r, std::string_view input) {
  if (lowerCaseText) {
    ToLowerInto(input, r.text);
  } else {
    r.text.assign(input);
  }
  // Offsets are taken after lower-casing because Piece slices the lowered text, whose byte lengths
  // may differ from the input's.
  RuneOffsetsInto(r.text, r.off);
}

// Works from the last character back, adding to each word's log probability the best score of what
// follows it. With a total of 100, a two-character word of frequency 10 scores log(0.1) = -2.3,
// while two unknown characters score 2 * log(0.01) = -9.2, so the word wins. The result lives in
// work and is overwritten by the next call with it.
const Routed& Route(const Segmenter& seg, std::string_view input, RouteScratch& work) {
  Routed& r = work.r;
  Prepare(r, input);
  const std::size_t n = r.n();
  const Dictionary& d = DictOf(seg);
  // The extra slot lets a word ending at character n - 1 read routeFreq[n] without a special case.
  r.routeFreq.assign(n + 1, 0);
  r.routeIndex.assign(n + 1, 0);
  const double total = std::log(d.TotalFreq());
  std::vector<DagEdge>& dag = work.dag;
  // The order matters: each score reads routeFreq after the word's end, which must already be
  // final. Testing before the decrement lets the unsigned index reach 0 without wrapping.
  for (std::size_t i = n; i-- > 0;) {
    getDag(d, r, i, dag);
    double best = 0;
    std::size_t bestJ = 0;
    for (std::size_t k = 0; k < dag.size(); ++k) {
      double score = (std::log(dag[k].freq) - total) + r.routeFreq[dag[k].end + 1];
      // The first edge is taken even if its score is NaN, so bestJ is a real end at or after i and
      // the cuts that follow the route move forward.
      if (k == 0 || Better(score, dag[k].end, best, bestJ)) {
        best = score;
        bestJ = dag[k].end;
      }
    }
    r.routeFreq[i] = best;
    r.routeIndex[i] = static_cast<std::uint32_t>(bestJ);
  }
  return r;
}

// cutDAG and cutDAGNoHMM, appending to out.
void CutDAGInto(const Segmenter& seg, std::string_view text, const hmm::Patterns& p, std::vector<std::string>& out) {
  hmm::ScratchLease<RouteScratch> work;
  const Routed& r = Route(seg, text, *work);
  out.reserve(out.size() + r.n() / 2 + 1);
  const Dictionary& d = DictOf(seg);
  std::size_t bufStart = 0, bufLen = 0;  // buffered one-character fragments
  auto flush = [&](std::size_t end) {
    if (bufLen == 1) {
      out.emplace_back(r.Piece(bufStart, bufStart));
    } else if (bufLen > 1) {
      std::string_view buf = r.Piece(bufStart, end - 1);
      FindResult f = d.Find(buf);
      // The route could have taken this whole run as a word and preferred single characters, so
      // that choice stands. A run the dictionary lacks, or knows just as a prefix, goes to the HMM
      // instead.
      if (f.found && f.freq != 0) {
        for (std::size_t k = bufStart; k < end; ++k) out.emplace_back(r.Piece(k, k));
      } else {
        hmm::CutAppend(buf, p, out);
      }
    }
    bufLen = 0;
  };
  std::size_t x = 0;
  while (x < r.n()) {
    std::size_t y = r.routeIndex[x] + 1;
    if (y - x == 1) {
      if (bufLen == 0) bufStart = x;
      ++bufLen;
    } else {
      // Buffered characters come before this word in the text, so they must be emitted first.
      flush(x);
      out.emplace_back(r.Piece(x, y - 1));
    }
    x = y;
  }
  flush(x);
}

// Joins runs of single ASCII letters and digits that the route left apart: with no dictionary word
// in it, "x264好" gives "x264" and "好". Longer dictionary words are not joined to such a run, they
// end it.
void CutDAGNoHMMInto(const Segmenter& seg, std::string_view text, std::vector<std::string>& out) {
  hmm::ScratchLease<RouteScratch> work;
  const Routed& r = Route(seg, text, *work);
  std::size_t bufStart = 0, bufLen = 0;
  auto flush = [&](std::size_t end) {
    if (bufLen > 0) out.emplace_back(r.Piece(bufStart, end - 1));
    bufLen = 0;
  };
  std::size_t x = 0;
  while (x < r.n()) {
    std::size_t y = r.routeIndex[x] + 1;
    std::string_view frag = r.Piece(x, y - 1);
    bool asciiAlnum = frag.size() == 1 && ((frag[0] >= 'a' && frag[0] <= 'z') || (frag[0] >= 'A' && frag[0] <= 'Z') ||
                                           (frag[0] >= '0' && frag[0] <= '9'));
    if (asciiAlnum) {
      if (bufLen == 0) bufStart = x;
      ++bufLen;
    } else {
      flush(x);
      out.emplace_back(frag);
    }
    x = y;
  }
  flush(x);
}

// The words a search cut expands, kept by each thread between calls.
struct WordsScratch {
  std::vector<std::string> words;
  std::size_t Bytes() const {
    std::size_t n = hmm::CapacityBytes(words);
    for (const auto& w : words) n += w.capacity();
    return n;
  }
};

}  // namespace

std::vector<std::string> Segmenter::cutDAG(std::string_view text, const hmm::Patterns& p) const {
  std::vector<std::string> out;
  CutDAGInto(*this, text, p, out);
  return out;
}

std::vector<std::string> Segmenter::cutDAGNoHMM(std::string_view text) const {
  std::vector<std::string> out;
  CutDAGNoHMMInto(*this, text, out);
  return out;
}

// Emits the dictionary words of two or more characters at each start, overlaps included, and a
// lone character when it lies past the last word emitted. For 北京电影 with both words stored, 北京 sets
// start to 1, 京 at 1 is passed over, and 电影 follows.
std::vector<std::string> Segmenter::cutAll(std::string_view text) const {
  std::vector<std::string> out;
  hmm::ScratchLease<RouteScratch> work;
  Routed& r = work->r;
  Prepare(r, text);
  const Dictionary& d = DictOf(*this);
  std::vector<DagEdge>& dag = work->dag;
  // Signed and -1 so that character 0 counts as lying past it.
  long long start = -1;
  for (std::size_t k = 0; k < r.n(); ++k) {
    getDag(d, r, k, dag);
    if (dag.size() == 1 && static_cast<long long>(k) > start) {
      out.emplace_back(r.Piece(k, dag[0].end));
      start = static_cast<long long>(dag[0].end);
    } else {
      for (const DagEdge& e : dag) {
        if (e.end > k) {
          out.emplace_back(r.Piece(k, e.end));
          start = static_cast<long long>(e.end);
        }
      }
    }
  }
  return out;
}

// Puts the dictionary words of two and three characters found inside each cut word ahead of the
// word itself: with 人民 stored, 中华人民共和国 yields 人民 and then the whole word.
std::vector<std::string> Segmenter::cutForSearch(std::string_view text, bool hmm) const {
  const Dictionary& d = DictOf(*this);
  if (d.NumTokens() == 0) return Cut(text, hmm);  // no piece can be a dictionary word
  hmm::ScratchLease<WordsScratch> work;
  std::vector<std::string>& words = work->words;
  words.clear();
  if (hmm) {
    CutDAGInto(*this, text, {}, words);
  } else {
    CutDAGNoHMMInto(*this, text, words);
  }
  std::vector<std::string> out;
  out.reserve(words.size() + words.size() / 2);
  std::vector<std::size_t> off;
  for (std::string& word : words) {
    off.clear();
    for (std::size_t i = 0; i < word.size();) {
      off.push_back(i);
      i += hmm::DecodeRune(word, i).len;
    }
    off.push_back(word.size());
    const std::size_t n = off.size() - 1;
    for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
      // A word no longer than len has no shorter piece of that length; skipping it keeps the word
      // from being emitted twice.
      if (n <= len) break;
      for (std::size_t i = 0; i + len <= n; ++i) {
        std::string_view piece = std::string_view(word).substr(off[i], off[i + len] - off[i]);
        FindResult f = d.Find(piece);
        // Find also reports prefixes of stored words, with frequency 0, and those are not words.
        if (f.found && f.freq > 0) out.emplace_back(piece);
      }
    }
    // Comes last because the pieces above are views into word, which the move empties.
    out.push_back(std::move(word));
  }
  return out;
}

std::vector<std::string> Segmenter::Cut(std::string_view text, std::optional<bool> hmm) const {
  if (!hmm) return Slice(text);
  return *hmm ? cutDAG(text) : cutDAGNoHMM(text);
}

std::vector<std::string> Segmenter::CutSearch(std::string_view text, std::optional<bool> hmm) const {
  if (hmm) return cutForSearch(text, *hmm);
  return Slice(text, true);
}

std::vector<std::string> Segmenter::HMMCutMod(std::string_view text, const std::vector<hmm::EmitTable>& tables) const {
  // Neither call is given the segmenter, so the tables reach the cut through state outside it and
  // must be loaded first.
  hmm::LoadModel(tables);
  return hmm::Cut(text);
}

}  // namespace zelk::vesk
