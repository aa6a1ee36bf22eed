/*
 * Divides text into elements and joins them into words along the cheapest path through the
 * dictionary. SplitElementsInto makes the elements, segmentPath adds up entry distances from left
 * to right and walks back over the best choices, and segmentWords turns the steps into segments,
 * with pseudo-entries for elements no entry covers. Dictionary words go through the same division,
 * so the settings that steer it must be the same when words are added and when text is cut.
 * CalcToken runs the path over the entries themselves to find their sub-words; it belongs after a
 * batch of changes, since distances depend on the total frequency.
 */
#include <algorithm>
#include <cmath>
#include <ctime>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "zelk-search/zelk-vesk/hmm/scratch.h"
#include "zelk-search/zelk-vesk/hmm/utf8.h"
#include "zelk-search/zelk-vesk/vesk/segment_words.h"
#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace zelk::vesk {

using hmm::DecodeRune;

// Fills in settings that are still unset, so values chosen beforehand survive. A MinTokenFreq of 0
// counts as unset and becomes 2.
void Segmenter::Init() {
  if (MinTokenFreq == 0) MinTokenFreq = 2;
  if (TextFreq.empty()) TextFreq = "2.0";
  if (!NotLoadHMM) hmm::LoadModel();
}

void Segmenter::LogInfo(std::string_view line) const {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The _r form writes into the local tm, not into storage shared between threads.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string out = fmt::format("{} {}", stamp, line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::fputs(out.c_str(), stderr);
}

FindResult Segmenter::Find(std::string_view word) const {
  return Dict ? Dict->Find(word) : FindResult{};
}

Dictionary::ValueResult Segmenter::Value(std::string_view word) const {
  if (!Dict) return {0, 0, Fail("no dictionary")};
  return Dict->Value(word);
}

// out is cleared before text is read, so text must not be a view of out.
void ToLowerInto(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    hmm::Rune r = DecodeRune(text, i);
    // The length tells a failed decode, which consumes one byte, from an error character properly
    // encoded in the text, which is longer.
    if (r.cp == hmm::kRuneError && r.len == 1) {
      out.push_back(text[i]);  // invalid byte: kept, so offsets stay meaningful
    } else {
      hmm::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.cp))));
    }
    i += r.len;
  }
}

std::string ToLower(std::string_view text) {
  std::string out;
  ToLowerInto(text, out);
  return out;
}

bool IsJp(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    hmm::Rune r = DecodeRune(text, i);
    // The error code is set afresh for each character because ICU calls do nothing when handed a
    // code that already reports failure.
    UErrorCode err = U_ZERO_ERROR;
    UScriptCode sc = uscript_getScript(static_cast<UChar32>(r.cp), &err);
    if (U_SUCCESS(err) && (sc == USCRIPT_HIRAGANA || sc == USCRIPT_KATAKANA)) return true;
    i += r.len;
  }
  return false;
}

std::vector<std::size_t> RuneOffsets(std::string_view text) {
  std::vector<std::size_t> off;
  RuneOffsetsInto(text, off);
  return off;
}

void RuneOffsetsInto(std::string_view text, std::vector<std::size_t>& off) {
  off.clear();
  // The reserve is an estimate; pure ASCII text needs text.size() + 1 places and makes the vector
  // grow.
  off.reserve(text.size() / 2 + 1);
  for (std::size_t i = 0; i < text.size();) {
    off.push_back(i);
    auto b = static_cast<unsigned char>(text[i]);
    i += b < 0x80 ? 1 : DecodeRune(text, i).len;
  }
  off.push_back(text.size());
}

Elements SplitElements(const Segmenter& seg, std::string_view text) {
  Elements out;
  SplitElementsInto(seg, text, out);
  return out;
}

void SplitElementsInto(const Segmenter& seg, std::string_view text, Elements& out) {
  // The buffer gets its final size before any view is taken. Lowering then changes ASCII bytes in
  // place, so the views stay valid and the divided text is as long as the input.
  out.buffer.assign(text);
  out.list.clear();
  out.list.reserve(text.size() / 3 + 1);
  std::string& buf = out.buffer;
  auto lowerAscii = [&](std::size_t from, std::size_t to) {
    if (!lowerCaseText) return;
    for (std::size_t k = from; k < to; ++k) {
      if (buf[k] >= 'A' && buf[k] <= 'Z') buf[k] = static_cast<char>(buf[k] + 32);
    }
  };
  auto emit = [&](std::size_t from, std::size_t to, bool lower) {
    if (lower) lowerAscii(from, to);
    out.list.emplace_back(buf.data() + from, to - from);
  };
  // A run counts as open from the start, so a leading letter needs no special case; the i > start
  // test keeps a leading symbol from producing an empty element. With the default settings "Go 2中"
  // gives "go", " ", "2", "中".
  bool open = true;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t cp;
    std::size_t len;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else {
      hmm::Rune r = DecodeRune(text, i);
      cp = r.cp;
      len = r.len;
    }
    bool alnum = false;
    // Runs take characters of at most two bytes, so "É" can join one while "中" and the full-width
    // "１" stand alone.
    if (len <= 2 && !(cp == hmm::kRuneError)) {
      if (cp < 0x80) {
        bool letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
        bool digit = cp >= '0' && cp <= '9';
        alnum = (letter && !seg.Alpha) || (digit && !seg.Num);
      } else {
        auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
        alnum = ((mask & U_GC_L_MASK) != 0 && !seg.Alpha) || ((mask & U_GC_N_MASK) != 0 && !seg.Num);
      }
    }
    if (alnum) {
      // With AlphaNum each letter or digit is its own element, and the two places that emit whole
      // runs are switched off.
      if (seg.AlphaNum) emit(i, i + len, true);
      if (!open) {
        open = true;
        start = i;
      }
    } else {
      if (open) {
        if (!seg.AlphaNum && i > start) emit(start, i, true);
        open = false;
      }
      emit(i, i + len, false);
    }
    i += len;
  }
  if (open && !seg.AlphaNum && !text.empty()) emit(start, text.size(), true);
}

std::vector<std::string> Segmenter::SplitTextToWords(std::string_view text) const {
  Elements e = SplitElements(*this, text);
  return {e.list.begin(), e.list.end()};
}

Token Segmenter::ToToken(std::string_view word, double freq, std::string_view pos) const {
  Token t;
  t.text = SplitTextToWords(word);
  t.freq = freq;
  t.pos = std::string(pos);
  return t;
}

Status Segmenter::AddToken(std::string_view word, double freq, std::string_view pos) {
  if (!Dict) Dict = std::make_shared<Dictionary>();  // a missing dictionary counts as empty
  return Dict->AddToken(ToToken(word, freq, pos));
}

Status Segmenter::AddTokenForce(std::string_view word, double freq, std::string_view pos) {
  Status st = AddToken(word, freq, pos);
  // Recomputes the whole dictionary, even when the addition failed. For many words, AddToken
  // followed by one CalcToken does the same with less work.
  CalcToken();
  return st;
}

Status Segmenter::RemoveToken(std::string_view word) {
  if (!Dict) return Fail("trie: key not found");
  return Dict->RemoveToken(ToToken(word, 0));
}

Status Segmenter::ReAddToken(std::string_view word, double freq, std::string_view pos) {
  // The new entry is added only after the old one was removed; a word that cannot be removed is
  // not added.
  if (Status st = RemoveToken(word); !st) return st;
  return AddToken(word, freq, pos);
}

void Segmenter::CalcToken() {
  if (!Dict) return;
  Dictionary& d = *Dict;
  const float total = static_cast<float>(std::log2(d.TotalFreq()));
  // Rarer words are farther: with a total of 1024, a frequency of 256 gives 10 - 8 = 2. All
  // distances must be set before the next loop, whose paths add them up.
  for (Token& t : d.MutableTokens()) t.distance = total - static_cast<float>(std::log2(t.freq));
  std::deque<Token> pseudo;
  for (Token& t : d.MutableTokens()) {
    std::vector<std::string_view> elems(t.text.begin(), t.text.end());
    // Search mode keeps an entry from being found as its own sub-word, and an entry of one element
    // gets none. The type is written vesk::Segment because Segment alone names a member function
    // here.
    std::vector<vesk::Segment> segs = segmentWords(&d, elems, true, pseudo);
    t.segments.clear();
    for (const vesk::Segment& s : segs) {
      const auto& words = s.token->text;
      if (words.empty() || (words.size() == 1 && IsJp(words[0]))) continue;
      t.segments.push_back(s);
    }
  }
  // Earlier sub-words may point at the old pseudo-entries; every entry was
  // just recomputed, so the old ones can go.
  d.PseudoTokens().swap(pseudo);
}

std::size_t PathScratch::Bytes() const {
  return hmm::CapacityBytes(jumpers) + hmm::CapacityBytes(found);
}

void segmentPath(const Dictionary* dict, const std::vector<std::string_view>& elements, bool searchMode,
                 std::vector<PathStep>& steps) {
  PathScratch work;
  segmentPath(dict, elements, searchMode, steps, work);
}

void segmentPath(const Dictionary* dict, const std::vector<std::string_view>& elements, bool searchMode,
                 std::vector<PathStep>& steps, PathScratch& work) {
  steps.clear();
  const std::size_t n = elements.size();
  // A single element has no shorter parts, so search mode yields no steps for it.
  if ((searchMode && n == 1) || n == 0) return;
  // A missing dictionary counts as an empty one, so no text is ever dropped.
  static const Dictionary kEmpty;
  if (dict == nullptr) dict = &kEmpty;
  auto& jumpers = work.jumpers;
  jumpers.assign(n, PathScratch::Jumper{});
  auto offer = [&](std::size_t at, float candidate, const Token* token) {
    PathScratch::Jumper& j = jumpers[at];
    // The comparison is strict, so the candidate offered first wins a tie.
    if (j.minDistance == 0 || j.minDistance > candidate) {
      j.minDistance = candidate;
      j.token = token;
    }
  };
  const auto maxLen = static_cast<std::size_t>(dict->MaxTokenLen());
  auto& found = work.found;
  for (std::size_t i = 0; i < n; ++i) {
    const float base = i == 0 ? 0 : jumpers[i - 1].minDistance;
    if (maxLen > 0) {
      dict->LookupTokens(elements, i, std::min(i + maxLen, n), found);
    } else {
      // The array is reused between calls and may still hold entries from an earlier one.
      found.clear();
    }
    for (const Token* t : found) {
      std::size_t end = i + t->text.size() - 1;
      if (searchMode && i == 0 && end == n - 1) continue;  // a word is never its own sub-word
      offer(end, base + t->distance, t);
    }
    // Unless an entry covers this element alone, the pseudo-entry is offered, so each position can
    // be reached and the base of the next is set. The test relies on the shortest match coming
    // first. If "北京" has distance 10, it beats two pseudo-entries at 32 + 32 = 64.
    if (found.empty() || found.front()->text.size() >= 2) offer(i, base + kPseudoDistance, nullptr);
  }
  // Walk back from the end twice: count the words, then fill them in from the
  // back, so the steps come out in text order without moving them around.
  auto stepAt = [&](std::size_t pos) {
    const Token* t = jumpers[pos - 1].token;
    std::size_t len = t != nullptr ? t->text.size() : 1;
    // A step takes at least one element and never more than remain, so pos - len cannot wrap below
    // zero and both walks end.
    if (len == 0 || len > pos) return PathStep{pos - 1, 1, nullptr};
    return PathStep{pos - len, len, t};
  };
  std::size_t count = 0;
  for (std::size_t pos = n; pos > 0; pos = stepAt(pos).first) ++count;
  steps.resize(count);
  for (std::size_t pos = n; pos > 0;) {
    steps[--count] = stepAt(pos);
    pos = steps[count].first;
  }
}

std::vector<Segment> segmentWords(const Dictionary* dict, const std::vector<std::string_view>& elements,
                                  bool searchMode, std::deque<Token>& pseudo) {
  std::vector<PathStep> steps;
  segmentPath(dict, elements, searchMode, steps);
  std::vector<Segment> segs;
  segs.reserve(steps.size());
  // One pseudo-entry per distinct element is enough; they are all alike.
  std::unordered_map<std::string_view, const Token*> pseudoOf;
  int offset = 0;
  for (const PathStep& step : steps) {
    const Token* t = step.token;
    if (t == nullptr) {
      auto [it, fresh] = pseudoOf.try_emplace(elements[step.first], nullptr);
      if (fresh) {
        Token p;
        p.text = {std::string(elements[step.first])};
        p.freq = 1;
        p.distance = kPseudoDistance;
        p.pos.push_back('x');  // not = "x": GCC 12 -Wrestrict false positive at -O3
        pseudo.push_back(std::move(p));
        // The address stays valid as more are added, because push_back on a deque does not move
        // its elements.
        it->second = &pseudo.back();
      }
      t = it->second;
    }
    int len = 0;
    // Offsets are summed in bytes from the lengths of the chosen entries' elements.
    for (const auto& e : t->text) len += static_cast<int>(e.size());
    segs.push_back({offset, offset + len, 0, t});
    offset += len;
  }
  return segs;
}

Segmentation Segmenter::internalSegment(std::string_view text, bool searchMode) const {
  Segmentation out;
  if (text.empty()) return out;
  Elements e = SplitElements(*this, text);
  // The pseudo-entries copy their text, so the result outlives e. Its other tokens belong to Dict,
  // which has to stay in place while the segments are used.
  out.segments = segmentWords(Dict.get(), e.list, searchMode, out.pseudo);
  return out;
}

}  // namespace zelk::vesk
