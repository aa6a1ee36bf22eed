#include "internal/pkg/natsort/natsort.h"

#include <gtest/gtest.h>
#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zelk::natsort {
namespace {

struct OrderCase {
  const char* before;
  const char* after;
};

TEST(NatsortTest, OrdersNamesNaturally) {
  const OrderCase cases[] = {
      {"第2集", "第10集"},
      {"file9", "file10"},
      {"abc", "abc1"},
      {"", "a"},
      {"", "1"},
      {"1a", "a1"},                // digits collate before letters
      {"阿甘正传", "中国合伙人"},  // a < zhong
      {"李四", "张三"},            // li < zhang
      {"a", "B"},                  // letters ignore case at the first level
      {"a1", "a-1"},               // the runs "a" and "a-" differ before the numbers do
      {"-1", "1"},                 // punctuation before digits
      {"x 9 y", "x 10 a"},
      {"s01e02", "s01e10"},
      {"s1e2", "s01e10"},
      {"99999999999999999999999999999999999999999999999998", "99999999999999999999999999999999999999999999999999"},
      {"9", "00000000000000000000000000000000000000000000000010"},
      // Letter case does not decide before the numbers do.
      {"Season 1", "season 3"},
      {"Episode 1", "episode 2"},
      {"IMG3", "img10"},
      {"img3", "IMG10"},
      // Only names equal but for case are ordered by it, lower case first,
      // and case decides before code points do.
      {"season 1", "Season 1"},
      {"a01", "A1"},
      {"a1", "A01"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Compare(c.before, c.after)) << c.before << " < " << c.after;
    EXPECT_FALSE(Compare(c.after, c.before)) << c.after << " < " << c.before;
  }
}

TEST(NatsortTest, EqualTextsAreNeverLess) {
  for (const char* s : {"", "a", "10", "第10集", "ｆｉｌｅ１０", "a01b"}) EXPECT_FALSE(Compare(s, s)) << s;
}

TEST(NatsortTest, NaturallyEqualTextsFallBackToCodePoints) {
  // a01 and a1 are equal in natural order; code points order them so that a
  // sort gives the same answer whatever order the input came in.
  EXPECT_TRUE(Compare("a01", "a1"));
  EXPECT_FALSE(Compare("a1", "a01"));
  // Canonically equivalent spellings of é (precomposed, and e + U+0301).
  EXPECT_TRUE(Compare("caf\u00e9 2", "cafe\u0301 10") != Compare("cafe\u0301 10", "caf\u00e9 2"));
  EXPECT_TRUE(Compare("caf\u00e9 2", "cafe\u0301 10"));
}

// Full-width digits are not digit runs; compared with the collation of their
// text they would form the cycle １０ < 9 < 10 < １０.
TEST(NatsortTest, FullWidthDigitsDoNotFormCycles) {
  std::vector<std::string> names = {"１０", "9", "10", "９", "1"};
  for (const auto& a : names) {
    for (const auto& b : names) {
      for (const auto& c : names) {
        if (Compare(a, b) && Compare(b, c)) {
          EXPECT_TRUE(Compare(a, c)) << a << " " << b << " " << c;
        }
      }
    }
  }
  std::sort(names.begin(), names.end(), Less{});
  // Full-width digits follow the collation (１０ before ９), after every
  // ASCII number.
  EXPECT_EQ(names, (std::vector<std::string>{"1", "9", "10", "１０", "９"}));
}

// Random names from pieces that stress the rules: ASCII digit runs with
// leading zeros, full-width and other-script digits, Latin in both cases,
// Han, punctuation, characters the collation ignores, and broken UTF-8.
std::vector<std::string> RandomNames(std::mt19937& rng, std::size_t count) {
  static const std::vector<std::string> pieces = {
      "0",  "1",  "2",  "9",  "10", "007", "42",   "100",  "０", "１",      "２",     "９",   "１０",
      "٣",  "²",  "①",  "a",  "A",  "b",   "file", "FILE", "Ep", "ep",      "E",      "第",   "集",
      "阿", "中", "重", "行", " ",  "-",   ".",    "_",    "é",  "e\u0301", "\u200b", "\xff", "\xc3"};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 6);
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name;
    for (int n = length(rng); n > 0; --n) name += pieces[pick(rng)];
    names.push_back(std::move(name));
  }
  return names;
}

TEST(NatsortTest, IsAStrictWeakOrderOnRandomMixes) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    const auto names = RandomNames(rng, 90);
    const std::size_t n = names.size();
    std::vector<std::vector<char>> less(n, std::vector<char>(n));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) less[i][j] = Compare(names[i], names[j]);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_FALSE(less[i][i]) << "irreflexive, seed " << seed << ": " << names[i];
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_FALSE(less[i][j] && less[j][i]) << "asymmetric, seed " << seed << ": " << names[i] << " | " << names[j];
        for (std::size_t k = 0; k < n; ++k) {
          ASSERT_FALSE(less[i][j] && less[j][k] && !less[i][k])
              << "transitive, seed " << seed << ": " << names[i] << " | " << names[j] << " | " << names[k];
          const bool eqIJ = !less[i][j] && !less[j][i];
          const bool eqJK = !less[j][k] && !less[k][j];
          const bool eqIK = !less[i][k] && !less[k][i];
          ASSERT_FALSE(eqIJ && eqJK && !eqIK) << "equivalence transitive, seed " << seed;
        }
      }
    }
  }
}

// std::sort trusts its comparison; with a faulty one libstdc++ reads past the
// range (which AddressSanitizer reports). The result must also be a total
// order of the whole set: every earlier name less than every later one.
TEST(NatsortTest, StdSortOfRandomMixesIsWellDefined) {
  for (unsigned seed : {11u, 12u}) {
    std::mt19937 rng(seed);
    const auto input = RandomNames(rng, 600);
    auto sorted = input;
    std::sort(sorted.begin(), sorted.end(), Less{});

    auto a = input;
    auto b = sorted;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b) << "not a permutation, seed " << seed;

    for (std::size_t i = 0; i < sorted.size(); ++i)
      for (std::size_t j = i + 1; j < sorted.size(); ++j) {
        if (sorted[i] == sorted[j]) continue;
        ASSERT_TRUE(Compare(sorted[i], sorted[j])) << "seed " << seed << ": " << sorted[i] << " | " << sorted[j];
        ASSERT_FALSE(Compare(sorted[j], sorted[i])) << "seed " << seed;
      }
  }
}

// The run-by-run rule taken literally, with the caseless collation of both
// run texts whatever their kind: -1, 0 (equivalent) or 1.
int LiteralRule(std::string_view a, std::string_view b) {
  static const std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale("zh"), status));
    c->setStrength(icu::Collator::SECONDARY);
    return c;
  }();
  const auto runs = [](std::string_view s) {
    std::vector<std::string> out;
    for (char c : s) {
      const bool digit = c >= '0' && c <= '9';
      if (out.empty() || (out.back()[0] >= '0' && out.back()[0] <= '9') != digit) out.emplace_back();
      out.back() += c;
    }
    return out;
  };
  const auto ra = runs(a);
  const auto rb = runs(b);
  for (std::size_t i = 0; i < std::min(ra.size(), rb.size()); ++i) {
    const bool da = ra[i][0] >= '0' && ra[i][0] <= '9';
    const bool db = rb[i][0] >= '0' && rb[i][0] <= '9';
    if (da && db) {
      const auto strip = [](const std::string& d) { return d.substr(std::min(d.find_first_not_of('0'), d.size())); };
      const std::string x = strip(ra[i]);
      const std::string y = strip(rb[i]);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
      continue;
    }
    if (ra[i] == rb[i]) continue;
    UErrorCode status = U_ZERO_ERROR;
    const auto r = collator->compareUTF8(ra[i], rb[i], status);
    if (r != UCOL_EQUAL) return r == UCOL_LESS ? -1 : 1;
  }
  if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
  return 0;
}

// Names without full-width or other non-ASCII digits sort exactly by the
// literal rule; only its ties are ordered further (by case, then code point).
TEST(NatsortTest, AgreesWithTheLiteralRuleOnOrdinaryNames) {
  static const std::vector<std::string> pieces = {"0", "1", "2",    "9",  "10", "007", "42", "a",  "A",
                                                  "b", "Z", "file", "Ep", "第", "集",  "阿", "中", "重",
                                                  " ", "-", ".",    "_",  "(",  "é",   "[",  "~"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 5);
  const auto name = [&] {
    std::string s;
    for (int n = length(rng); n > 0; --n) s += pieces[pick(rng)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string a = name();
    const std::string b = name();
    const int want = LiteralRule(a, b);
    if (want != 0) {
      ASSERT_EQ(Compare(a, b), want < 0) << a << " | " << b;
    } else if (a != b) {
      ASSERT_NE(Compare(a, b), Compare(b, a)) << a << " | " << b;
    }
  }
}

// The collator is shared by every thread that sorts.
TEST(NatsortConcurrencyTest, ThreadsSortAtOnce) {
  std::mt19937 rng(5);
  const auto input = RandomNames(rng, 2000);
  auto want = input;
  std::sort(want.begin(), want.end(), Less{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&input, &want] {
      auto got = input;
      std::sort(got.begin(), got.end(), Less{});
      EXPECT_EQ(got, want);
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace zelk::natsort
