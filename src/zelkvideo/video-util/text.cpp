/*
 * Handles paths as raw bytes that need not be UTF-8, and keeps byte offsets valid through lowering
 * and masking. Decoding rests on ICU's U8_NEXT, which steps over an invalid sequence instead of
 * stopping, so the loops always advance. Integer reading turns unreadable text into 0 rather than
 * an error. The regex helpers share one route: mask the text, match on the masked copy, then
 * return views of the original at the same offsets, so a result lives only as long as the caller's
 * text.
 */
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <limits>

#include "internal/util/paths.h"
#include "zelkvideo/video-util/internal.h"

namespace zelk::video_util {

CodePoint NextCodePoint(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t start = i;
  UChar32 c;
  U8_NEXT(p, i, text.size(), c);
  // A real U+FFFD in the text looks the same as an invalid sequence here. Code that must tell them
  // apart, as LowerKeepLength and MaskInvalidUtf8 do, calls U8_NEXT itself and tests for a
  // negative value.
  return {c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), i - start};
}

std::string LowerKeepLength(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < text.size();) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT(p, i, text.size(), c);
    if (c < 0) continue;  // invalid bytes stay as they are
    const UChar32 lower = u_tolower(c);
    // Ä and ä both take two bytes, so Ä is replaced; İ would shrink from two bytes to one and is
    // kept.
    if (lower == c || U8_LENGTH(lower) != static_cast<int>(i - start)) continue;
    std::array<std::uint8_t, 4> buf{};
    std::size_t n = 0;
    // This macro checks no bounds; four bytes hold the longest UTF-8 sequence.
    U8_APPEND_UNSAFE(buf.data(), n, lower);
    out.replace(start, n, reinterpret_cast<const char*>(buf.data()), n);
  }
  return out;
}

SplitText SplitAt(std::string_view text, bool (*isSeparator)(char32_t)) {
  SplitText out;
  std::size_t tokenStart = 0;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = NextCodePoint(text, i);
    if (isSeparator(c.cp)) {
      // Token n is the text before separator n, so there are as many tokens as separators, or one
      // more when text follows the last one.
      out.tokens.emplace_back(text.substr(tokenStart, i - tokenStart));
      out.separators.emplace_back(text.substr(i, c.len));
      tokenStart = i + c.len;
    }
    i += c.len;
  }
  if (tokenStart < text.size()) out.tokens.emplace_back(text.substr(tokenStart));
  return out;
}

std::string_view TrimBy(std::string_view text, bool (*strip)(char32_t)) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const CodePoint c = NextCodePoint(text, begin);
    if (!strip(c.cp)) break;
    begin += c.len;
  }
  // From the back: find the start of the last code point by scanning forward,
  // so invalid bytes are never split differently from the forward reading.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const CodePoint c = NextCodePoint(text, i);
    i += c.len;
    // Ends up behind the last character to keep: " a b " gives begin 1 and end 4. If everything is
    // stripped, end stays at begin and the result is empty.
    if (!strip(c.cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

bool IsWhiteSpace(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Above every base, so the caller's comparison with the base rejects the character.
  return 99;
}

// An underscore must stand between digits, or between a base prefix and a
// digit.
bool UnderscoresOk(std::string_view body, bool prefixed, int base) {
  // The kind of the last character: '^' for none yet, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. Counting the prefix as a digit allows "0x_1".
  char saw = prefixed ? '0' : '^';
  for (std::size_t i = prefixed ? 2 : 0; i < body.size(); ++i) {
    const char c = body[i];
    if (DigitValue(c) < (base == 16 ? 16 : 10)) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

std::optional<std::int64_t> ParseAutoBase(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  bool prefixed = false;
  std::string_view digits = s;
  if (s.front() == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X" works too. A bare "0x" is too short for a
    // prefix, goes to the octal branch and fails on the x.
    const char b = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (b == 'x' || b == 'o' || b == 'b') {
      base = b == 'x' ? 16 : (b == 'o' ? 8 : 2);
      prefixed = true;
      digits = s.substr(2);
    } else {
      // "0" leaves no digits and reads as 0; "08" fails because 8 is no octal digit.
      base = 8;
      digits = s.substr(1);
    }
  }
  std::uint64_t value = 0;
  bool underscores = false;
  for (char c : digits) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    if (__builtin_mul_overflow(value, static_cast<std::uint64_t>(base), &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(d), &value)) {
      return std::nullopt;
    }
  }
  // The digit loop skips underscores wherever they stand, so their places are checked here on the
  // text that still has its prefix.
  if (underscores && !UnderscoresOk(s, prefixed, base)) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (value > kLimit) return std::nullopt;
    // 2^63 has no positive int64 counterpart to negate, so the minimum is returned directly.
    return value == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
  }
  if (value >= kLimit) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::int64_t ReadInteger(std::string_view text) {
  // "12.00" is cut to "12". "12." has nothing after the dot and "1.5" has a non-zero digit, so
  // both keep the dot and read as 0.
  if (auto dot = text.rfind('.'); dot != std::string_view::npos && dot + 1 < text.size() &&
                                  text.find_first_not_of('0', dot + 1) == std::string_view::npos) {
    text = text.substr(0, dot);
  }
  return ParseAutoBase(text).value_or(0);
}

std::int64_t ReadIntegerNoLeadingZeros(std::string_view text) {
  const std::size_t first = text.find_first_not_of('0');
  // Without its zeros "010" is read as decimal 10 instead of octal 8; "000" becomes empty and
  // gives 0.
  return ReadInteger(first == std::string_view::npos ? std::string_view() : text.substr(first));
}

namespace {

// Spans of a match in `masked` (MaskInvalidUtf8 of `original`), as texts of
// the original.
std::optional<Found> MatchFrom(const RE2& re, std::string_view original, std::string_view masked, std::size_t pos) {
  std::array<re2::StringPiece, 2> groups;
  // FindAll can step one past the end after an empty match, which the first test turns into no
  // match. The 2 asks for the whole match and the first group only.
  if (pos > masked.size() || !re.Match(masked, pos, masked.size(), RE2::UNANCHORED, groups.data(), 2)) {
    return std::nullopt;
  }
  auto span = [&](const re2::StringPiece& g) {
    // A group that took no part in the match has a null pointer, from which no offset can be
    // computed.
    if (g.data() == nullptr) return Span{};
    const auto begin = static_cast<std::size_t>(g.data() - masked.data());
    return Span{begin, begin + g.size(), original.substr(begin, g.size())};
  };
  return Found{span(groups[0]), span(groups[1])};
}

}  // namespace

std::string MaskInvalidUtf8(std::string_view text) {
  std::string out(text);
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT(p, i, text.size(), c);
    // Each invalid byte gets its own "\x01", so the length stays the same and offsets fit both
    // texts.
    if (c < 0) out.replace(start, i - start, i - start, '\x01');
  }
  return out;
}

bool Matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(MaskInvalidUtf8(text), re);
}

std::optional<Found> FindFirst(const RE2& re, std::string_view text) {
  const std::string masked = MaskInvalidUtf8(text);
  return MatchFrom(re, text, masked, 0);
}

std::vector<Found> FindAll(const RE2& re, std::string_view text) {
  const std::string masked = MaskInvalidUtf8(text);
  std::vector<Found> all;
  // Each search starts where the last match ended, so a character one match has taken cannot open
  // the next: "s01-s03" gives one season match, "s01 - s03" two.
  for (std::size_t pos = 0; auto found = MatchFrom(re, text, masked, pos);) {
    // None of the patterns matches the empty text; step on anyway if one did.
    pos = found->match.end > pos ? found->match.end : pos + 1;
    all.push_back(*found);
  }
  return all;
}

std::string Dir(std::string_view path) {
  // GetSeasonHash puts this text directly before the prefix, so any change in its form changes the
  // season hashes.
  return util::GetFileDirAndName(path).first;
}

}  // namespace zelk::video_util
