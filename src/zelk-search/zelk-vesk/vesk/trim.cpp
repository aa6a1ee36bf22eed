// Token filters: symbols, white space, punctuation, stop words and markup.
#include <re2/re2.h>
#include <unicode/uchar.h>

#include "zelk-search/zelk-vesk/hmm/utf8.h"
#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace zelk::vesk {
namespace {

// Symbols such as '+' are outside the punctuation categories and do not count here;
// IsSymbolSpaceOrPunct adds them.
bool IsSpaceOrPunct(char32_t c) {
  auto u = static_cast<UChar32>(c);
  return u_isUWhiteSpace(u) || (U_GET_GC_MASK(u) & U_GC_P_MASK) != 0;
}

bool IsSymbolSpaceOrPunct(char32_t c) {
  return IsSpaceOrPunct(c) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_S_MASK) != 0;
}

// The text must not be empty; TrimPosPunct tests for that before calling.
char32_t FirstRune(std::string_view s) {
  return hmm::DecodeRune(s, 0).cp;
}

// The character right before '>' must be a word character, '|', '=' or a double quote. So "<p>"
// and '<a href="u">' match, while "<br/>" stays in the text because of its slash. The pattern is
// compiled once, on first use.
const re2::RE2& markup() {
  static const re2::RE2 re("(?U)\\<[^>]*[\\w|=|\\\"]+\\>");
  return re;
}

const re2::RE2& digitsOrNot() {
  static const re2::RE2 re("(\\d+|\\D+)");
  return re;
}

std::vector<std::string> Words(const std::vector<SegPos>& pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back(p.Text);
  return out;
}

}  // namespace

// Drops characters inside a word as well as at its ends: "2.5" becomes "25" and "a-b" becomes
// "ab".
std::string FilterSymbol(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    hmm::Rune r = hmm::DecodeRune(text, i);
    // An invalid byte reads as U+FFFD, a symbol, and goes too.
    if (!IsSymbolSpaceOrPunct(r.cp)) out.append(text.substr(i, r.len));
    i += r.len;
  }
  return out;
}

std::string FilterHtml(std::string_view text) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, markup(), "");
  return out;
}

std::vector<std::string> SplitNum(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string piece;
  // Each match is cut off the front of input, so digit runs and the runs between them come out in
  // text order and nothing is lost: "abc123de4" gives abc, 123, de, 4.
  while (re2::RE2::FindAndConsume(&input, digitsOrNot(), &piece)) {
    if (piece.empty()) break;
    out.push_back(piece);
  }
  return out;
}

std::string SplitNums(std::string_view text) {
  return CutStr(SplitNum(text), " ");
}

std::vector<std::string> Segmenter::Trim(const std::vector<std::string>& words) const {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) {
    std::string f = FilterSymbol(w);
    // The stop test sees the filtered form, so a quoted “的” is dropped when 的 is a stop word.
    // NotStop switches that test off, not the symbol filter.
    if (!f.empty() && (NotStop || !IsStop(f))) out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::string> Segmenter::TrimSymbol(const std::vector<std::string>& words) const {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) {
    std::string f = FilterSymbol(w);
    if (!f.empty()) out.push_back(std::move(f));
  }
  return out;
}

// Keeps a word unchanged as soon as one of its characters is neither space nor punctuation: "，a"
// stays whole, " ，，" goes. Stop words are not considered.
std::vector<std::string> Segmenter::TrimPunct(const std::vector<std::string>& words) const {
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (w.empty()) continue;
    hmm::Rune first = hmm::DecodeRune(w, 0);
    bool keep = !IsSpaceOrPunct(first.cp);
    if (!keep && w.size() > first.len) {
      for (std::size_t i = 0; i < w.size() && !keep;) {
        hmm::Rune r = hmm::DecodeRune(w, i);
        keep = !IsSpaceOrPunct(r.cp);
        i += r.len;
      }
    }
    if (keep) out.push_back(w);
  }
  return out;
}

// Tests the words as they are and ignores NotStop; a blank such as " " passes unless it is itself
// listed.
std::vector<std::string> Segmenter::Stop(const std::vector<std::string>& words) const {
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (!w.empty() && !IsStop(w)) out.push_back(w);
  }
  return out;
}

std::vector<SegPos> Segmenter::TrimPos(const std::vector<SegPos>& pairs) const {
  std::vector<SegPos> out;
  for (const auto& p : pairs) {
    std::string f = FilterSymbol(p.Text);
    // The filtered text decides, but the original pair is kept, so symbols inside a kept word
    // survive, unlike in Trim.
    if (!f.empty() && (NotStop || !IsStop(f))) out.push_back(p);
  }
  return out;
}

// Changes its argument: the text of each stop word is emptied in the caller's list too. Here the
// first character alone decides about punctuation, so "，a" is dropped although TrimPunct keeps it.
std::vector<SegPos> Segmenter::TrimPosPunct(std::vector<SegPos>& pairs) const {
  std::vector<SegPos> out;
  for (auto& p : pairs) {
    if (!NotStop && IsStop(p.Text)) {
      p.Text.clear();
      continue;
    }
    if (p.Text.empty() || IsSpaceOrPunct(FirstRune(p.Text))) continue;
    out.push_back(p);
  }
  return out;
}

std::vector<SegPos> TrimWithPos(const std::vector<SegPos>& pairs, const std::vector<std::string>& tags) {
  std::vector<SegPos> out = pairs;
  for (const auto& tag : tags) {
    std::erase_if(out, [&](const SegPos& p) { return p.Pos == tag; });
  }
  return out;
}

std::vector<std::string> Segmenter::CutStop(std::string_view text, std::optional<bool> hmm) const {
  return Stop(Cut(text, hmm));
}

std::vector<std::string> Segmenter::CutTrim(std::string_view text, std::optional<bool> hmm) const {
  return Trim(Cut(text, hmm));
}

std::vector<std::string> Segmenter::CutTrimHtml(std::string_view text, std::optional<bool> hmm) const {
  // Markup goes before the cut, since afterwards a tag would be spread over several tokens. Stop
  // words remain in the result.
  return TrimSymbol(Cut(FilterHtml(text), hmm));
}

std::string Segmenter::CutTrimHtmls(std::string_view text, std::optional<bool> hmm) const {
  return CutStr(CutTrimHtml(text, hmm), " ");
}

std::vector<std::string> Segmenter::CutUrl(std::string_view text, std::optional<bool> flag) const {
  // The flag only switches the number splitting off; the cut is always the
  // shortest-path one.
  if (!flag) return TrimSymbol(Cut(SplitNums(text)));
  return TrimSymbol(Cut(text));
}

std::string Segmenter::CutUrls(std::string_view text, std::optional<bool> flag) const {
  return CutStr(CutUrl(text, flag), " ");
}

std::vector<SegPos> Segmenter::PosTrim(std::string_view text, bool searchMode,
                                       const std::vector<std::string>& tags) const {
  // Tags are filtered first, on the pairs as Pos returned them; the symbol and stop-word filter
  // then sees what is left.
  return TrimPos(TrimWithPos(Pos(text, searchMode), tags));
}

std::vector<std::string> Segmenter::PosTrimArr(std::string_view text, bool searchMode,
                                               const std::vector<std::string>& tags) const {
  return Words(PosTrim(text, searchMode, tags));
}

std::string Segmenter::PosTrimStr(std::string_view text, bool searchMode, const std::vector<std::string>& tags) const {
  return CutStr(PosTrimArr(text, searchMode, tags), " ");
}

}  // namespace zelk::vesk
