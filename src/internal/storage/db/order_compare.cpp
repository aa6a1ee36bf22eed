/*
 * Compares two Values the way SQLite orders them, answering -1, 0 or 1. CompareAsOrdered settles
 * differing storage ranks first, then hands equal ranks to the number or text comparison; the
 * collation matters only for text.
 */
#include "internal/storage/db/order_compare.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zelk::db {

namespace {

// NULL, then numbers, then text.
int StorageRank(const Value& v) {
  switch (v.index()) {
    case 0:
      return 0;
    case 1:
    case 2:
      return 1;
    default:
      return 2;
  }
}

template <typename T>
int Sign(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// An integer against a real without losing either's precision.
int CompareIntReal(std::int64_t i, double r) {
  // 2^63: every integer lies below it, and at or above -2^63.
  constexpr double kTwo63 = 9223372036854775808.0;
  // The range is checked before the cast below, since converting a real outside the int64 range is
  // undefined.
  if (r < -kTwo63) return 1;
  if (r >= kTwo63) return -1;
  const auto truncated = static_cast<std::int64_t>(r);
  if (i != truncated) return Sign(i, truncated);
  // The whole parts are equal here, so the integer converts exactly and only the fraction decides:
  // 3 against 3.5 gives -1, -3 against -3.5 gives 1.
  return Sign(static_cast<double>(i), r);
}

int CompareNumbers(const Value& a, const Value& b) {
  const auto* ai = std::get_if<std::int64_t>(&a);
  const auto* bi = std::get_if<std::int64_t>(&b);
  if (ai && bi) return Sign(*ai, *bi);
  if (ai) return CompareIntReal(*ai, std::get<double>(b));
  // The operands are swapped for the call, so the sign is turned back.
  if (bi) return -CompareIntReal(*bi, std::get<double>(a));
  return Sign(std::get<double>(a), std::get<double>(b));
}

// Only A to Z fold; bytes of multi-byte characters compare unchanged.
unsigned char FoldAscii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

int CompareTexts(const std::string& a, const std::string& b, Collation collation) {
  const std::size_t n = std::min(a.size(), b.size());
  if (collation == Collation::Binary) {
    if (const int r = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n); r != 0) return r < 0 ? -1 : 1;
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char x = FoldAscii(static_cast<unsigned char>(a[i]));
      const unsigned char y = FoldAscii(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y ? -1 : 1;
    }
  }
  // With a common prefix the shorter text comes first: "ab" before "abc".
  return Sign(a.size(), b.size());
}

}  // namespace

int CompareAsOrdered(const Value& a, const Value& b, Collation collation) {
  const int ra = StorageRank(a);
  const int rb = StorageRank(b);
  if (ra != rb) return Sign(ra, rb);
  switch (ra) {
    case 0:
      return 0;
    case 1:
      return CompareNumbers(a, b);
    default:
      return CompareTexts(std::get<std::string>(a), std::get<std::string>(b), collation);
  }
}

}  // namespace zelk::db
