#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "zelk-search/zelk-vesk/hmm/hmm.h"
#include "zelk-search/zelk-vesk/hmm/model.h"
#include "zelk-search/zelk-vesk/hmm/scratch.h"
#include "zelk-search/zelk-vesk/hmm/utf8.h"
#include "zelk-search/zelk-vesk/hmm/viterbi.h"

namespace zelk::hmm {
namespace {

const re2::RE2& hanRun() {
  static const re2::RE2 re("\\p{Han}+");
  return re;
}

const re2::RE2& nonHanRun() {
  static const re2::RE2 re("(\\d+\\.\\d+|[a-zA-Z0-9]+)");
  return re;
}

// A replacement pattern must compile and must not match the empty text.
const re2::RE2* Usable(const re2::RE2* re) {
  if (re == nullptr || !re->ok() || re2::RE2::PartialMatch("", *re)) return nullptr;
  return re;
}

struct Span {
  std::size_t start, end;
};

// Finds the first match in text[pos:], as if the text had been cut there. For
// the built-in patterns (no anchors, no look-around) a match found from an
// earlier position is still the first match from any position up to its
// start, so it is remembered; this keeps a cut linear in the text length.
class Finder {
 public:
  Finder(const re2::RE2& re, bool cacheable) : re_(re), cacheable_(cacheable) {}

  std::optional<Span> Find(std::string_view text, std::size_t pos) {
    if (cacheable_ && searched_ && searchedFrom_ <= pos && (!last_ || last_->start >= pos)) return last_;
    std::string_view rest = text.substr(pos);
    re2::StringPiece m;
    searched_ = true;
    searchedFrom_ = pos;
    // An empty match (a custom pattern made only of assertions) would make no
    // progress; it counts as no match.
    if (re_.Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, &m, 1) && !m.empty()) {
      std::size_t start = pos + static_cast<std::size_t>(m.data() - rest.data());
      last_ = Span{start, start + m.size()};
    } else {
      last_.reset();
    }
    return last_;
  }

 private:
  const re2::RE2& re_;
  const bool cacheable_;
  bool searched_ = false;
  std::size_t searchedFrom_ = 0;
  std::optional<Span> last_;
};

struct RunScratch {
  std::vector<char32_t> chars;
  std::vector<std::size_t> offsets;
  ViterbiScratch viterbi;
  std::size_t Bytes() const {
    return CapacityBytes(chars) + CapacityBytes(offsets) + CapacityBytes(viterbi.back) + viterbi.path.capacity();
  }
};

void CutRun(const Model& model, std::string_view run, std::vector<std::string>& out, RunScratch& work) {
  auto& chars = work.chars;
  auto& offsets = work.offsets;
  auto& scratch = work.viterbi;
  chars.clear();
  offsets.clear();
  for (std::size_t i = 0; i < run.size();) {
    Rune r = DecodeRune(run, i);
    chars.push_back(r.cp);
    offsets.push_back(i);
    i += r.len;
  }
  offsets.push_back(run.size());
  const std::size_t n = chars.size();
  if (n == 0) return;
  ViterbiPath(model, chars.data(), n, scratch);
  std::size_t begin = 0, next = 0;
  auto word = [&](std::size_t from, std::size_t to) {  // characters from..to-1
    out.emplace_back(run.substr(offsets[from], offsets[to] - offsets[from]));
  };
  for (std::size_t i = 0; i < n; ++i) {
    switch (scratch.path[i]) {
      case 'B':
        begin = i;
        break;
      case 'E':
        word(begin, i + 1);
        next = i + 1;
        break;
      case 'S':
        word(i, i + 1);
        next = i + 1;
        break;
      default:
        break;
    }
  }
  if (next < n) word(next, n);
}

}  // namespace

std::vector<std::string> internalCut(std::string_view run) {
  std::vector<std::string> out;
  ScratchLease<RunScratch> work;
  CutRun(CurrentModel(), run, out, *work);
  return out;
}

std::vector<std::string> Cut(std::string_view text, const Patterns& patterns) {
  std::vector<std::string> out;
  CutAppend(text, patterns, out);
  return out;
}

void CutAppend(std::string_view text, const Patterns& patterns, std::vector<std::string>& out) {
  // Most pieces are words of two or three Han characters. Callers append
  // piece after piece, so the room grows geometrically: an exact reserve on
  // every call would copy the whole result each time.
  const std::size_t want = text.size() / 6 + 1;
  if (out.capacity() - out.size() < want) out.reserve(std::max(out.size() + want, 2 * out.capacity()));
  const Model& model = CurrentModel();  // one model for the whole cut
  const re2::RE2* customNonHan = Usable(patterns.nonHan);
  const re2::RE2* customHan = Usable(patterns.han);
  Finder han(customHan != nullptr ? *customHan : hanRun(), customHan == nullptr);
  Finder nonHan(customNonHan != nullptr ? *customNonHan : nonHanRun(), customNonHan == nullptr);
  ScratchLease<RunScratch> work;

  std::size_t pos = 0;
  while (pos < text.size()) {
    std::optional<Span> h = han.Find(text, pos);
    if (h && h->start == pos) {
      CutRun(model, text.substr(pos, h->end - pos), out, *work);
      pos = h->end;
      continue;
    }
    std::optional<Span> a = nonHan.Find(text, pos);
    if (a && a->start == pos) {
      out.emplace_back(text.substr(pos, a->end - pos));
      pos = a->end;
      continue;
    }
    if (!h && !a) {
      out.emplace_back(text.substr(pos));
      break;
    }
    std::size_t cut = (h && (!a || h->start < a->start)) ? h->start : a->start;
    out.emplace_back(text.substr(pos, cut - pos));
    pos = cut;
  }
}

}  // namespace zelk::hmm
