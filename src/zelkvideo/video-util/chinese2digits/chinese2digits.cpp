/*
 * Finds Chinese, Arabic and mixed numerals in running text and turns them into digit strings.
 * TakeChineseNumberFromString normalises the characters, collects candidates with a regular
 * expression, mends fractions split between matches, and rewrites each candidate in plain Chinese
 * numerals before ToDigits converts it. ToDigits splits at 分之, ConvertSegment handles sign and
 * decimal point, and Core evaluates a run of digits and units. The text is held as UTF-32 so that
 * one element is one character; UTF-8 is used at the borders and for the regular expression.
 * Failures such as overflow travel up as errors.
 */
#include "zelkvideo/video-util/chinese2digits/chinese2digits.h"

#include <re2/re2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace zelk::chinese2digits {
namespace {

using U32 = std::u32string;

// Invalid UTF-8 reads as U+FFFD: no numeral contains it, so it only
// separates numbers.
U32 Decode(std::string_view s) {
  U32 out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    UChar32 c;
    // Moves i past the character, or past the ill-formed bytes, and gives a negative c for the
    // latter.
    U8_NEXT(p, i, s.size(), c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string Encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (char32_t c : s) {
    std::array<std::uint8_t, 4> buf{};
    std::size_t n = 0;
    U8_APPEND_UNSAFE(buf.data(), n, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  return out;
}

// Core tells units from digits by this value: 10 and above is a unit, anything below a digit. An
// unknown character therefore counts as the digit 0 and raises no error.
std::int64_t CharValue(char32_t c) {
  switch (c) {
    case U'幺':
    case U'一':
    case U'壹':
      return 1;
    case U'二':
    case U'两':
    case U'贰':
      return 2;
    case U'三':
    case U'叁':
      return 3;
    case U'四':
    case U'肆':
      return 4;
    case U'五':
    case U'伍':
      return 5;
    case U'六':
    case U'陆':
      return 6;
    case U'七':
    case U'柒':
      return 7;
    case U'八':
    case U'捌':
      return 8;
    case U'九':
    case U'玖':
      return 9;
    case U'十':
    case U'拾':
      return 10;
    case U'百':
    case U'佰':
      return 100;
    case U'千':
    case U'仟':
      return 1000;
    case U'万':
      return 10000;
    case U'亿':
      return 100000000;
    default:
      return 0;  // 零 and every other character
  }
}

// 十 is in this list and also in IsUnit, so it counts as a numeral and as a unit.
bool IsPureNumeral(char32_t c) {
  return std::u32string_view(U"幺一二两三四五六七八九十零").find(c) != U32::npos;
}
bool IsUnit(char32_t c) {
  return std::u32string_view(U"十百千万亿").find(c) != U32::npos;
}
bool IsSign(char32_t c) {
  return c == U'负' || c == U'正' || c == U'-' || c == U'+';
}
bool IsDecimalPoint(char32_t c) {
  return c == U'.' || c == U'点' || c == U'·';
}

// The two strings run in parallel: the character at position k of the first becomes the one at k
// of the second. 0 means there is no mapping, which lets the caller test the result directly.
char32_t TraditionalDigit(char32_t c) {
  static constexpr std::u32string_view kFrom = U"壹贰叁肆伍陆柒捌玖〇";
  static constexpr std::u32string_view kTo = U"一二三四五六七八九零";
  auto k = kFrom.find(c);
  return k == kFrom.npos ? 0 : kTo[k];
}

char32_t TraditionalUnit(char32_t c) {
  static constexpr std::u32string_view kFrom = U"拾佰仟萬億";
  static constexpr std::u32string_view kTo = U"十百千万亿";
  auto k = kFrom.find(c);
  return k == kFrom.npos ? 0 : kTo[k];
}

constexpr std::array<std::u32string_view, 3> kPercentWords = {U"百分之", U"千分之", U"万分之"};
constexpr std::u32string_view kFenZhi = U"分之";

// What an Arabic character becomes before the Chinese conversion.
std::optional<std::u32string_view> DigitChars(char32_t c) {
  static constexpr std::u32string_view kDigits = U"零一二三四五六七八九";
  if (c >= U'0' && c <= U'9') return kDigits.substr(c - U'0', 1);
  switch (c) {
    case U'%':
      return kPercentWords[0];
    case U'‰':
      return kPercentWords[1];
    case U'‱':
      return kPercentWords[2];
    case U'.':
      return U"点";
    default:
      return std::nullopt;
  }
}

const RE2& NumeralPattern() {
  // One match is an optional 分之, optional signs, and then either Chinese numerals with an optional
  // Arabic number before them, or an Arabic number that may be followed by Chinese numerals. A
  // bare "50%" takes the second branch. 分之 is allowed just at the front, so 三分之二 comes out as two
  // matches, which CheckNumberSeg joins again.
  static const RE2 re(
      R"re((?:(?:分之){0,1}(?:\+|\-){0,1}[正负]{0,1})(?:(?:(?:\d+(?:\.\d+){0,1}(?:[\%]){0,1}|\.\d+(?:[\%]){0,1}){0,1}(?:(?:(?:[一二三四五六七八九十千万亿幺零百]+(?:点[一二三四五六七八九万亿幺零]+){0,1})|(?:点[一二三四五六七八九万亿幺零]+))))|(?:(?:\d+(?:\.\d+){0,1}(?:[\%]){0,1}|\.\d+(?:[\%]){0,1})(?:(?:(?:[一二三四五六七八九十千万亿幺零百]+(?:点[一二三四五六七八九万亿幺零]+){0,1})|(?:点[一二三四五六七八九万亿幺零]+))){0,1})))re");
  return re;
}

Error OutOfRange(std::string_view what) {
  return Error::Plain(fmt::format("numeral out of range: {}", what));
}

Expected<std::int64_t> ParseDecimal(std::string_view digits) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(OutOfRange(digits));
  // Trailing characters that are not digits count as an error; the number must fill the whole
  // text.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(fmt::format("invalid digits: {}", digits));
  }
  return v;
}

// Reads a whole text as F, with an optional sign and with inf, infinity or nan in upper or lower
// case. The sign is taken off first because std::from_chars does not accept a leading plus.
template <typename F>
Expected<F> ParseFloat(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return out;
  };
  const std::string word = lower(rest);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  }
  // Equal sizes mean that no sign was removed, so "nan" is accepted and "-nan" is not.
  if (word == "nan" && rest.size() == text.size()) return std::numeric_limits<F>::quiet_NaN();
  // Stops a second sign as in "+-5", which std::from_chars would otherwise read as a negative
  // number.
  if (rest.empty() || !(std::isdigit(static_cast<unsigned char>(rest.front())) || rest.front() == '.')) {
    return Fail(fmt::format("invalid number: {}", text));
  }
  F v{};
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec == std::errc() && end == rest.data() + rest.size()) return negative ? -v : v;
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent reads as zero; too large is a failure.
    std::string_view intPart = rest.substr(0, rest.find_first_of(".eE"));
    if (intPart.find_first_not_of('0') == std::string_view::npos) return negative ? -F(0) : F(0);
    return Fail(OutOfRange(text));
  }
  return Fail(fmt::format("invalid number: {}", text));
}

// Plain decimal notation with the fewest digits that read back as the same
// 32-bit float; infinities and NaN as "+Inf", "-Inf" and "NaN".
std::string FormatFloat32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::array<char, 128> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";  // cannot happen: 128 places hold every float32
  return std::string(buf.data(), end);
}

// Replaces every non-overlapping occurrence, left to right, in one pass.
U32 RemoveAll(std::u32string_view s, std::u32string_view word) {
  U32 out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.substr(i).starts_with(word)) {
      i += word.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// Returns one part more than there are separators, empty parts included, so there is at least one
// part even for an empty text.
std::vector<U32> Split(std::u32string_view s, std::u32string_view sep) {
  std::vector<U32> parts;
  std::size_t start = 0;
  for (std::size_t k; (k = s.find(sep, start)) != s.npos; start = k + sep.size()) {
    parts.emplace_back(s.substr(start, k - start));
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

// Reads from right to left, keeping the unit that the next digit to the left counts in. For 三百二十五:
// 五 adds 5, 十 sets the unit to 10, 二 adds 20, 百 sets it to 100 and 三 adds 300, which makes 325. A
// run without units, such as 零零七, is never summed and comes back digit by digit as "007".
Expected<std::string> Core(std::u32string_view s) {
  std::int64_t total = 0;
  std::int64_t unit = 1;
  std::int64_t largestUnit = 1;
  std::string pendingReversed;  // digits read so far, last digit first
  auto addScaled = [&](std::int64_t scale, std::string_view digitsReversed) -> Status {
    std::string digits(digitsReversed.rbegin(), digitsReversed.rend());
    auto v = ParseDecimal(digits);
    if (!v) return Fail(v.error());
    std::int64_t product = 0;
    // Checked arithmetic turns a numeral beyond 64 bits into an error instead of a wrapped total.
    if (__builtin_mul_overflow(scale, *v, &product) || __builtin_add_overflow(total, product, &total)) {
      return Fail(OutOfRange(digits));
    }
    return {};
  };
  for (std::size_t idx = s.size(); idx-- > 0;) {
    const std::int64_t v = CharValue(s[idx]);
    if (v >= 10) {
      largestUnit = std::max(largestUnit, v);
      // A larger unit replaces the current one. As the first character it also stands for one of
      // itself: in 十五 the 五 gives 5 and 十 adds 10.
      if (v > unit) {
        unit = v;
        if (idx == 0 && __builtin_add_overflow(total, v, &total)) return Fail(OutOfRange(Encode(s)));
      } else if (__builtin_mul_overflow(largestUnit, v, &unit)) {
        return Fail(OutOfRange(Encode(s)));
      }
      continue;
    }
    // A digit with another digit before it waits, so that the run is scaled as one number: in 一百二五
    // the 五 is held back and 二五 counts as 25, giving 125.
    const bool digitBefore = idx != 0 && CharValue(s[idx - 1]) < 10;
    if (digitBefore || (idx == 0 && unit == 1)) {
      pendingReversed.push_back(static_cast<char>('0' + v));
      continue;
    }
    // The digit and the pending ones after it count in the current unit; the
    // first character keeps the pending digits (they only show when the
    // total stays 0).
    std::string digits = pendingReversed + static_cast<char>('0' + v);
    if (auto st = addScaled(unit, digits); !st) return Fail(st.error());
    if (idx != 0) pendingReversed.clear();
  }
  if (total != 0) return std::to_string(total);
  // Reached when no digit was scaled, as in 十万: 十 is below 万, so it raises the unit to 100000
  // without touching the total.
  if (unit > 10) return std::to_string(unit);
  // Keeps leading zeros, which ConvertSegment needs for fractions: 零五 must become "05" to give
  // 1.05 and not 1.5.
  if (!pendingReversed.empty()) return std::string(pendingReversed.rbegin(), pendingReversed.rend());
  return std::string("0");
}

// Signs are taken out wherever they stand, and the last one wins. Without a decimal point the
// value stays an exact integer string; with one it passes through a 32-bit float and keeps about
// seven significant digits.
Expected<std::string> ConvertSegment(std::u32string_view segment) {
  std::string sign;
  U32 s;
  for (char32_t c : segment) {
    if (!IsSign(c)) {
      s.push_back(c);
    } else {
      sign = (c == U'负' || c == U'-') ? "-" : "+";
    }
  }
  // Whichever decimal point comes first splits, whatever its kind.
  auto point = std::find_if(s.begin(), s.end(), IsDecimalPoint);
  if (point == s.end()) {
    auto v = Core(s);
    if (!v) return v;
    return sign + *v;
  }
  const U32 left(s.begin(), point);
  U32 right(point + 1, s.end());
  // A second decimal point and everything after it is cut off.
  right.erase(std::find_if(right.begin(), right.end(), IsDecimalPoint), right.end());
  std::size_t k = right.size();
  while (k > 0 && IsUnit(right[k - 1])) --k;
  // Units at the end of the fraction scale the whole number: 一点五万 splits into fraction 五 and
  // multiplier 万, so 1.5 * 10000 gives "15000".
  const U32 multiplierText = right.substr(k);
  const U32 fractionText = k == 0 ? right : right.substr(0, k);

  float multiplier = 1;
  if (!multiplierText.empty()) {
    auto m = Core(multiplierText);
    if (!m) return m;
    auto f = ParseFloat<float>(*m);
    if (!f) return Fail(f.error());
    multiplier = *f;
  }
  auto fraction = Core(fractionText);
  if (!fraction) return fraction;
  std::string number;
  if (left.empty()) {
    number = "0." + *fraction;
  } else {
    auto whole = Core(left);
    if (!whole) return whole;
    number = *whole + "." + *fraction;
  }
  auto f = ParseFloat<float>(number);
  if (!f) return Fail(f.error());
  // The sign is put in front as text; the number parsed above has none.
  return sign + FormatFloat32(*f * multiplier);
}

// The part before 分之 is the denominator, the part after it the numerator. 百分之五十 gives "0.5", or
// "50%" when percentConvert is off; 三分之二 is then written "2/3". Without 分之 the flag has no effect.
Expected<std::string> ToDigits(std::u32string_view text, bool percentConvert) {
  std::vector<std::string> results;
  for (const U32& segment : Split(text, kFenZhi)) {
    auto r = ConvertSegment(segment);
    if (!r) return r;
    results.push_back(std::move(*r));
  }
  std::string result;
  if (results.size() == 1) {
    result = results[0];
  } else {
    const std::string& denominator = results[0];
    const std::string& numerator = results[1];
    if (percentConvert) {
      auto d = ParseFloat<double>(denominator);
      if (!d) return Fail(d.error());
      auto n = ParseFloat<double>(numerator);
      if (!n) return Fail(n.error());
      double q;
      // A zero denominator is handled by hand, giving NaN for 0/0 and otherwise an infinity whose
      // sign combines both operands.
      if (*d != 0) {
        q = *n / *d;
      } else if (*n == 0 || std::isnan(*n)) {
        q = std::numeric_limits<double>::quiet_NaN();
      } else {
        q = std::copysign(std::numeric_limits<double>::infinity(), *n) * std::copysign(1.0, *d);
      }
      // Divided as double, then narrowed, so a third prints as 0.33333334.
      result = FormatFloat32(static_cast<float>(q));
    } else if (denominator == "100") {
      result = numerator + "%";
    } else if (denominator == "1000") {
      result = numerator + "‰";
    } else {
      result = numerator + "/" + denominator;
    }
  }
  // Limited to texts with a decimal point; without this test "50" would lose its zero.
  if (result.find('.') != std::string::npos) {
    if (result.ends_with('0')) result.pop_back();
    if (result.ends_with('.')) result.pop_back();
  }
  return result;
}

// Traditional digits become plain ones (when switched on); traditional units
// beside a numeral and 两/俩 beside a unit are read as numerals too.
void TraditionalTextConvert(U32& t, bool traditional) {
  // Digits go first because units are recognised by a plain numeral beside them: in 叁佰, 叁 must be
  // 三 before 佰 can become 百.
  if (traditional) {
    for (char32_t& c : t) {
      if (char32_t plain = TraditionalDigit(c)) c = plain;
    }
  }
  // The neighbour test below reads t[1] for the first character, so it needs at least two.
  if (t.size() < 2) return;
  for (std::size_t i = 0; i < t.size(); ++i) {
    auto neighbour = [&](bool (*pred)(char32_t)) {
      if (i == 0) return pred(t[1]);
      if (i == t.size() - 1) return pred(t[i - 1]);
      return pred(t[i - 1]) || pred(t[i + 1]);
    };
    // Changes are made in place and seen by the next step: in 三拾萬, 拾 becomes 十 beside 三, and 萬
    // then becomes 万 beside that 十.
    if (char32_t plain = TraditionalUnit(t[i]); plain != 0 && neighbour(IsPureNumeral)) t[i] = plain;
    if ((t[i] == U'两' || t[i] == U'俩') && neighbour(IsUnit)) t[i] = U'二';
  }
}

// Joins a fraction that the pattern found in two pieces ("三" and "分之二").
std::vector<U32> CheckNumberSeg(const std::vector<U32>& candidates, std::u32string_view converted) {
  std::vector<U32> out;
  U32 remembered;  // the previous candidate when it began with 分之
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const U32& cur = candidates[i];
    const bool fraction = cur.starts_with(kFenZhi);
    if (i == 0) {
      // With no candidate before it there is no denominator, so 分之 is dropped and the rest stands
      // as a number.
      out.push_back(fraction ? cur.substr(kFenZhi.size()) : cur);
      continue;
    }
    if (!fraction) {
      out.push_back(cur);
      remembered.clear();
      continue;
    }
    const U32 joined = candidates[i - 1] + cur;
    // The joined form must occur in the text; otherwise the two matches did not touch and the
    // second is a number of its own.
    if (converted.find(joined) == converted.npos) {
      out.push_back(cur.substr(kFenZhi.size()));
    } else if (remembered.empty()) {
      out.back() = joined;
    } else if (IsUnit(remembered.back())) {
      // The unit ending the previous fraction is really the next denominator. 三分之二百分之五 is matched
      // as 三, 分之二百 and 分之五; the first join gives 三分之二百, then 百 moves over, leaving 三分之二 and 百分之五.
      if (!out.back().empty()) out.back().pop_back();
      out.push_back(remembered.back() + cur);
    } else {
      out.push_back(cur.substr(kFenZhi.size()));
    }
    remembered = cur;
  }
  return out;
}

// A sign left at the end of one candidate belongs to the next.
void CheckSignSeg(std::vector<U32>& candidates) {
  U32 carried;
  for (U32& c : candidates) {
    c = carried + c;
    // A candidate that is nothing but a sign is left alone, so it is not cut down to an empty
    // string.
    if (c.size() <= 1) continue;
    if (IsSign(c.back())) {
      carried = U32(1, c.back());
      c.pop_back();
    } else {
      carried.clear();
    }
  }
}

void DigitsToCHChars(U32& c) {
  // ".5" becomes "0.5" and then 零点五, so the number has a whole part.
  if (c.starts_with(U'.')) c.insert(c.begin(), U'0');
  U32 out;
  bool replaced = false;
  for (char32_t ch : c) {
    if (auto chars = DigitChars(ch)) {
      out += *chars;
      replaced = true;
    } else {
      out.push_back(ch);
    }
  }
  // Only text that held Arabic characters is reordered. 三百分之五 contains 百分之 as well, and moving
  // that to the front would turn it into 百分之三五.
  if (replaced) {
    // "50%" reads as 百分之五零: the percent word leads.
    for (std::u32string_view word : kPercentWords) {
      if (out.find(word) != out.npos) out = U32(word) + RemoveAll(out, word);
    }
  }
  c = std::move(out);
}

// Rejects candidates made of signs or units alone, such as a single 万. It has to run after
// DigitsToCHChars, since "42" has no Chinese numeral before that.
bool CheckChineseNumberReasonable(std::u32string_view c) {
  return std::any_of(c.begin(), c.end(), IsPureNumeral);
}

void StandardChNumberConvert(U32& c) {
  if (c.size() > 2) {
    // Core does not add a leading 十 that stands before a larger unit: 十五万 would give 50000.
    // Written as 一十五万 it gives 150000.
    if (auto k = c.find(U'十'); k != c.npos && (k == 0 || !IsPureNumeral(c[k - 1]))) c.insert(k, 1, U'一');
    // 四万三 means 四万三千: a trailing digit counts in the next smaller unit.
    static constexpr std::pair<char32_t, std::u32string_view> kSmaller[] = {
        {U'亿', U"千万"}, {U'万', U"千"}, {U'千', U"百"}, {U'百', U"十"}};
    for (auto [unit, smaller] : kSmaller) {
      // Looks at the last character but one, so 四万三 gains 千 and reads as 43000. The length test
      // above leaves 万三 to the fraction rule below.
      if (c[c.size() - 2] == unit) {
        c += smaller;
        break;
      }
    }
  }
  // 万三 is three ten-thousandths.
  if (c.size() >= 2 && (c[0] == U'千' || c[0] == U'万' || c[0] == U'百') &&
      std::all_of(c.begin() + 1, c.end(), IsPureNumeral)) {
    // 万三 becomes 万分之三, which ToDigits turns into 0.0003.
    c.insert(1, kFenZhi);
  }
}

}  // namespace

// The first switch sets percentConvert and the second traditional; both are on when absent. Text
// without numerals gives an empty list. As an example, "50%" is matched whole, becomes 百分之五零 and
// is returned as "0.5".
Expected<std::vector<std::string>> TakeChineseNumberFromString(std::string_view text,
                                                               std::initializer_list<bool> switches) {
  if (switches.size() > 3) return Fail("too many arguments");
  bool percentConvert = true;
  bool traditional = true;
  if (switches.size() == 1) {
    percentConvert = switches.begin()[0];
  } else if (switches.size() == 2) {
    percentConvert = switches.begin()[0];
    traditional = switches.begin()[1];
  }

  U32 converted = Decode(text);
  TraditionalTextConvert(converted, traditional);
  // Must stay alive through the loop below, because input and match point into it.
  const std::string convertedText = Encode(converted);

  std::vector<U32> candidates;
  const RE2& re = NumeralPattern();
  re2::StringPiece input(convertedText);
  re2::StringPiece match;
  for (std::size_t pos = 0; pos < input.size() && re.Match(input, pos, input.size(), RE2::UNANCHORED, &match, 1);) {
    const auto end = static_cast<std::size_t>(match.data() + match.size() - input.data());
    if (match.empty()) {  // the pattern never matches empty; guard the loop anyway
      pos = end + 1;
      continue;
    }
    candidates.push_back(Decode(match));
    // The next search starts where this match ended, so candidates do not overlap and keep the
    // order of the text.
    pos = end;
  }

  // The repairs need the whole list, as they move characters between neighbouring candidates, and
  // they come before any candidate is rewritten because they compare with the converted text.
  std::vector<U32> numbers = CheckNumberSeg(candidates, converted);
  CheckSignSeg(numbers);
  std::vector<std::string> results;
  for (U32& n : numbers) {
    DigitsToCHChars(n);
    if (!CheckChineseNumberReasonable(n)) continue;
    StandardChNumberConvert(n);
    auto digits = ToDigits(n, percentConvert);
    // One number that cannot be converted fails the whole call, and the results gathered so far
    // are dropped.
    if (!digits) return Fail(digits.error());
    results.push_back(std::move(*digits));
  }
  return results;
}

// Takes the whole text as one numeral. None of the rewriting done by TakeChineseNumberFromString
// happens here, so Arabic digits, for instance, are not turned into Chinese ones first.
Expected<std::string> ChineseToDigits(std::string_view text, bool percentConvert) {
  return ToDigits(Decode(text), percentConvert);
}

// Evaluates digits and units only; signs, decimal points and 分之 get no special treatment at this
// level.
Expected<std::string> CoreCHToDigits(std::string_view text) {
  return Core(Decode(text));
}

}  // namespace zelk::chinese2digits
