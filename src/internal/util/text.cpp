/*
 * Works on titles and other text as UTF-8, and makes identifiers from OpenSSL's random source.
 * Sort titles and lower-casing walk the text by code point and copy bytes that do not decode
 * unchanged. A sort title comes from the caller's table if it can; otherwise each Han character
 * goes through an ICU converter. That converter and its remembered results belong to one thread,
 * while a set object guards its members with its own mutex, so callers need no lock.
 */
#include "internal/util/text.h"

#include <openssl/rand.h>
#include <re2/re2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <ctime>
#include <unordered_map>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"

namespace zelk::util {

namespace {

std::string RandomUuidHex() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    zlog::Error("random source failed: cannot make an identifier");
    std::abort();
  }
  // Byte 6 becomes characters 12 and 13 of the text and byte 8 characters 16 and 17, so character
  // 12 is '4' and character 16 one of 8, 9, a or b. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

// Trims white space, including the ideographic and no-break spaces common in
// Chinese titles.
std::string_view TrimSpace(std::string_view s) {
  // Gives the byte length of one white space at the front, or 0, which ends the loop below. U+3000
  // takes three bytes in UTF-8 and U+00A0 two; removing fewer would leave a cut sequence behind.
  auto leading = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.starts_with("\u3000")) return 3;
    if (t.starts_with("\u00a0")) return 2;
    return 0;
  };
  auto trailing = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t.back());
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.ends_with("\u3000")) return 3;
    if (t.ends_with("\u00a0")) return 2;
    return 0;
  };
  while (std::size_t n = leading(s)) s.remove_prefix(n);
  while (std::size_t n = trailing(s)) s.remove_suffix(n);
  return s;
}

// Pinyin of one Han character, a-z only; empty when the converter does not
// know it. Transliterators are not safe to share, so each thread has its own;
// results are kept per thread because titles repeat characters a lot.
std::string PinyinOf(UChar32 c) {
  // Built on the thread's first call. If that fails, the pointer stays null for the life of the
  // thread, the error is logged once per thread, and every character counts as unknown.
  thread_local std::unique_ptr<icu::Transliterator> converter = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> t(
        icu::Transliterator::createInstance("Han-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    if (U_FAILURE(status)) {
      zlog::Error("pinyin converter unavailable: {}", u_errorName(status));
      t.reset();
    }
    return t;
  }();
  thread_local std::unordered_map<UChar32, std::string> known;
  if (auto it = known.find(c); it != known.end()) return it->second;
  std::string letters;
  if (converter) {
    icu::UnicodeString text(c);
    converter->transliterate(text);
    std::string out;
    text.toUTF8String(out);
    // Latin-ASCII has already dropped the tone marks, so a known character leaves plain letters;
    // other ASCII characters are skipped. One remaining byte of 0x80 or above discards the letters
    // gathered so far too, so no partial syllable is returned.
    for (char ch : out) {
      if (ch >= 'a' && ch <= 'z') {
        letters += ch;
      } else if (ch >= 'A' && ch <= 'Z') {
        letters += static_cast<char>(ch - 'A' + 'a');
      } else if (static_cast<unsigned char>(ch) >= 0x80) {
        letters.clear();  // left untransliterated: unknown to the converter
        break;
      }
    }
  }
  // Unknown characters are stored as empty text as well, so they are not converted again.
  known.emplace(c, letters);
  return letters;
}

}  // namespace

std::string GenerateGuid() {
  return RandomUuidHex();
}
std::string GenerateShortUuid() {
  return RandomUuidHex();
}

bool ContainString(const std::vector<std::string>& list, std::string_view text) {
  for (const std::string& member : list) {
    if (text.find(member) != std::string_view::npos) return true;
  }
  return false;
}

void StringSet::Add(std::string value) {
  std::lock_guard lock(mu_);
  members_.insert(std::move(value));
}
bool StringSet::Remove(const std::string& value) {
  std::lock_guard lock(mu_);
  return members_.erase(value) > 0;
}
bool StringSet::Contains(const std::string& value) const {
  std::lock_guard lock(mu_);
  return members_.contains(value);
}
std::size_t StringSet::Size() const {
  std::lock_guard lock(mu_);
  return members_.size();
}
// Copies under the lock, so the caller gets a snapshot that later changes to the set do not touch.
std::vector<std::string> StringSet::Members() const {
  std::lock_guard lock(mu_);
  return {members_.begin(), members_.end()};
}

std::shared_ptr<StringSet> SliceToSet(const std::vector<std::string>& list) {
  auto set = std::make_shared<StringSet>();
  for (const std::string& s : list) set->Add(s);
  return set;
}

std::vector<std::string> GetStringSlice(const StringSet& set) {
  return set.Members();
}

std::pair<std::vector<std::string>, std::vector<std::string>> GetDiffStringSlice(
    const std::vector<std::string>& first, const std::vector<std::string>& second) {
  // The views point into the two argument lists, which outlive these sets. The sets only answer
  // lookups; the loops walk the lists themselves, which keeps order and repetitions.
  std::set<std::string_view> inFirst(first.begin(), first.end());
  std::set<std::string_view> inSecond(second.begin(), second.end());
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const std::string& s : second) {
    if (!inFirst.contains(s)) out.first.push_back(s);
  }
  for (const std::string& s : first) {
    if (!inSecond.contains(s)) out.second.push_back(s);
  }
  return out;
}

std::string RemoveTitleEpisodeNumber(std::string_view title) {
  if (title.empty()) return {};
  // Compiled once, on first use, and never destroyed, so it remains usable while the process
  // exits. RE2's \d matches ASCII digits only, so "第三集" is not a marker.
  static const RE2& marker = *new RE2(R"(第\s*(\d+)\s*集)");
  std::string out(title);
  RE2::GlobalReplace(&out, marker, "");
  return std::string(TrimSpace(out));
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(s.size());
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past the sequence it read, by at least one byte, and sets c negative if it is
    // ill-formed; the bytes from start to i are then copied as they stand.
    U8_NEXT(s.data(), i, length, c);
    if (c < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    const UChar32 lower = u_tolower(c);
    char buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, lower);  // a lower-case code point is valid and fits
    out.append(buf, n);
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The lead byte gives the length, the first payload bits and the smallest code point that
    // needs this length. That minimum exposes overlong forms: C0 AF decodes to 0x2F, below 0x80.
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Has to come before the loop, which reads up to p[len - 1].
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 to 0x110000, just past the last
    // code point; both are refused here although their bit patterns are well formed.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += len;
  }
  return true;
}

int GetCurrentYear() {
  std::time_t t = std::chrono::system_clock::to_time_t(clock::Now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // tm_year counts from 1900, so 125 stands for 2025.
  return tm.tm_year + 1900;
}

namespace {
// One body for both JSON types: json sorts an object's members by key, ordered_json keeps them as
// inserted, and dump() writes them in that order.
template <class Json>
void LogJsonOf(const Json& value) {
  if (value.is_null()) {
    zlog::Debug("nil");
    return;
  }
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    text.clear();  // an encoding failure (text that is no UTF-8) logs an empty message
  }
  zlog::Debug("{}", text);
}
}  // namespace

void LogJson(const nlohmann::json& value) {
  LogJsonOf(value);
}
void LogJson(const nlohmann::ordered_json& value) {
  LogJsonOf(value);
}

std::string GetSortTitle(std::string_view title, const SortTitleTable* table) {
  if (table) {
    // An entry with an empty list falls through to the conversion, since front() needs an element.
    // The table's std::less<> lets find take the view without building a string.
    if (auto it = table->find(title); it != table->end() && !it->second.empty()) return it->second.front();
  }
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(title.data());
  const auto n = static_cast<int32_t>(title.size());
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    UErrorCode status = U_ZERO_ERROR;
    // The sign test comes first because a negative c marks ill-formed bytes, which have no script;
    // they are appended below like any other text that is not Han.
    if (c >= 0 && uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status)) {
      std::string syllable = PinyinOf(c);
      // Leaving before the blank is added keeps an unknown character from leaving a stray blank in
      // the title.
      if (syllable.empty()) continue;
      if (!out.empty()) out += ' ';
      out += syllable;
      continue;
    }
    out.append(title.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

}  // namespace zelk::util
