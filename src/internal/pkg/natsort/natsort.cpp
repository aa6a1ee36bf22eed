#include "internal/pkg/natsort/natsort.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "infra/zlog/zlog.h"

namespace zelk::natsort {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// One maximal run of ASCII digits or of other bytes. UTF-8 continuation and
// lead bytes are never 0x30-0x39, so cutting at the byte level never splits a
// character.
struct Run {
  std::string_view text;
  bool digits = false;
};

class Runs {
 public:
  explicit Runs(std::string_view text) : text_(text) {}

  bool Next(Run& run) {
    if (pos_ >= text_.size()) return false;
    const bool digits = IsDigit(text_[pos_]);
    std::size_t end = pos_ + 1;
    while (end < text_.size() && IsDigit(text_[end]) == digits) ++end;
    run = Run{text_.substr(pos_, end - pos_), digits};
    pos_ = end;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

int Sign(int v) {
  return (v > 0) - (v < 0);
}

// Numeric order of two digit runs of any length.
int CompareNumbers(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

// The zh collators, opened once: one at secondary strength, which ignores
// letter case so that numbers decide before case does ("Season 1" before
// "season 3"), and one at tertiary strength for the case tie-break.
// Collator::compareUTF8 is const and safe to call from any number of threads
// at once.
class Collation {
 public:
  static const Collation& Get() {
    static const Collation instance;
    return instance;
  }

  // Ignores letter case.
  int Compare(std::string_view a, std::string_view b) const { return CompareWith(caseless_.get(), a, b); }
  // Letter case counts (lower case first).
  int CompareCase(std::string_view a, std::string_view b) const { return CompareWith(cased_.get(), a, b); }

 private:
  Collation() {
    UErrorCode status = U_ZERO_ERROR;
    cased_.reset(icu::Collator::createInstance(icu::Locale("zh"), status));
    if (U_SUCCESS(status)) {
      cased_->setStrength(icu::Collator::TERTIARY);
      caseless_.reset(cased_->clone());
      if (caseless_) caseless_->setStrength(icu::Collator::SECONDARY);
    }
    if (U_FAILURE(status) || !caseless_) {
      cased_.reset();
      caseless_.reset();
      zlog::Error("natsort: cannot open the zh collator ({}); names sort by code point", u_errorName(status));
    }
  }

  static int CompareWith(const icu::Collator* collator, std::string_view a, std::string_view b) {
    // A run longer than the collator's 32-bit lengths is not a name; keep the
    // answer defined with code-point order.
    if (!collator || a.size() > INT32_MAX || b.size() > INT32_MAX) return Sign(a.compare(b));
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r =
        collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                              icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status)) return Sign(a.compare(b));
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
  }

  std::unique_ptr<icu::Collator> cased_;
  std::unique_ptr<icu::Collator> caseless_;
};

// Order of two runs at the same position; a total preorder on runs, which
// makes the run-by-run comparison a strict weak order. Comparing a digit run
// with the collation of its own text against another run would not be: the
// full-width "１０" collates after "10" but before "9", while "9" < "10".
// Collating "0" instead places every digit run at the same point of the
// collation, which gives the same answer whenever the other run does not
// start with a digit-like character (a full-width or other-script digit).
int CompareRuns(const Run& a, const Run& b, const Collation& collation) {
  if (a.digits && b.digits) return CompareNumbers(a.text, b.text);
  if (!a.digits && !b.digits) return a.text == b.text ? 0 : collation.Compare(a.text, b.text);
  if (a.digits) {
    const int c = collation.Compare("0", b.text);
    return c != 0 ? c : -1;
  }
  const int c = collation.Compare(a.text, "0");
  return c != 0 ? c : 1;
}

}  // namespace

bool Compare(std::string_view lhs, std::string_view rhs) {
  const Collation& collation = Collation::Get();
  Runs left(lhs);
  Runs right(rhs);
  Run a;
  Run b;
  while (true) {
    const bool hasA = left.Next(a);
    const bool hasB = right.Next(b);
    if (!hasA || !hasB) {
      if (hasA != hasB) return hasB;  // fewer runs first
      break;
    }
    if (const int c = CompareRuns(a, b, collation); c != 0) return c < 0;
  }
  // Equivalent in natural order, so both have the same runs of the same
  // kinds. Letter case decides first, run by run, then code-point order
  // (UTF-8 byte order) keeps the result deterministic whatever order the input
  // came in. Each step is a total preorder, so the whole stays a strict weak
  // order.
  Runs leftAgain(lhs);
  Runs rightAgain(rhs);
  while (leftAgain.Next(a) && rightAgain.Next(b)) {
    if (a.digits || b.digits || a.text == b.text) continue;
    if (const int c = collation.CompareCase(a.text, b.text); c != 0) return c < 0;
  }
  return lhs < rhs;
}

}  // namespace zelk::natsort
