#include "infra/apisigner/apisigner.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "infra/clock/clock.h"

namespace zelk::apisigner {

namespace {

// MD5 fetched once: OpenSSL looks an unfetched algorithm up in its provider
// store, under a lock every thread shares, on each digest; and each thread
// keeps one context instead of allocating one per digest. Every signed
// request computes two of these.
const EVP_MD* Md5Algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// md5hex of the pieces one after the other; empty when OpenSSL fails (a
// check never matches an empty expectation).
struct Md5Text {
  char hex[32];
  bool ok = false;
  std::string_view View() const { return ok ? std::string_view(hex, sizeof hex) : std::string_view(); }
  std::string Str() const { return std::string(View()); }
};

Md5Text Md5Of(std::initializer_list<std::string_view> pieces) {
  // Scratch space: one digest context per thread, reset for every digest.
  thread_local const std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
  Md5Text out;
  const EVP_MD* md = Md5Algorithm();
  if (!ctx || !md || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) return out;
  // A signing text (a dozen short pieces) is joined on the stack first: one
  // update costs less than a call into OpenSSL per piece.
  char joined[512];
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  if (size <= sizeof joined) {
    char* at = joined;
    for (std::string_view piece : pieces) at = std::copy(piece.begin(), piece.end(), at);
    if (EVP_DigestUpdate(ctx.get(), joined, size) != 1) return out;
  } else {
    for (std::string_view piece : pieces) {
      if (EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) return out;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 16) return out;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    out.hex[2 * i] = kDigits[digest[i] >> 4];
    out.hex[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  out.ok = true;
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes undone ("+" too in query components); none on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

struct SplitUrl {
  std::string_view path;
  std::string_view query;
};

SplitUrl Split(std::string_view url) {
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  std::string_view query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    auto slash = url.find('/', scheme + 3);
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  return {url, query};
}

// Decoded query: every name with its values in order. Pairs with a bad
// escape are dropped, as lenient URL parsers do.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> out;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    std::string_view name = pair;
    std::string_view value;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      name = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto n = Unescape(name, true);
    auto v = Unescape(value, true);
    if (!n || !v) continue;
    out[std::move(*n)].push_back(std::move(*v));
  }
  return out;
}

// An integer with an optional sign and base prefix (0x, 0o, 0b, or a leading
// 0 for octal); a decimal number may end in a fraction of zeros ("12.0" is
// 12); anything else reads as 0.
std::int64_t ParseIntBase0(std::string_view s) {
  if (const auto dot = s.find('.'); dot != std::string_view::npos && dot + 1 < s.size() &&
                                    s.find_first_not_of('0', dot + 1) == std::string_view::npos) {
    s = s.substr(0, dot);
  }
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    int d = HexValue(c);
    if (d < 0 || d >= base) return 0;
    // Overflow checks without a division per digit: every signed request
    // reads a thirteen-digit timestamp.
    if (__builtin_mul_overflow(value, static_cast<std::uint64_t>(base), &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(d), &value) || value > limit) {
      return 0;
    }
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

std::int64_t DrawNonce() {
  // Scratch space: a random source per thread, holding nothing the process needs.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<std::int64_t>(std::uniform_int_distribution<std::int64_t>(0, 899999)(rng)) + 100000;
}

// The decoded path of `url`; a view of `url` itself when nothing needs
// decoding, else of `scratch`.
std::string_view DecodedPathView(std::string_view url, std::string& scratch) {
  const std::string_view raw = Split(url).path;
  if (raw.empty()) return "/";
  if (raw.find('%') == std::string_view::npos) return raw;
  scratch = Unescape(raw, false).value_or(std::string(raw));
  return scratch.empty() ? std::string_view("/") : std::string_view(scratch);
}

Md5Text ParamDigestOf(const RequestView& request, bool checker) {
  if (request.method != "GET") {
    // Most signed requests have no body: its digest is made once.
    static const Md5Text kEmpty = Md5Of({});
    if (request.body.empty() && kEmpty.ok) return kEmpty;
    return Md5Of({request.body});
  }
  std::string text;
  for (const auto& [name, values] : ParseQuery(Split(request.url).query)) {
    if (checker && name == "sign") continue;
    if (!text.empty()) text += '&';
    text += name + "=" + values.front();
  }
  return Md5Of({text});
}

Md5Text SignOf(std::string_view salt, std::string_view path, std::int64_t nonce, std::int64_t timestamp,
               std::string_view digest, std::string_view key) {
  char nonceText[24];
  char stampText[24];
  const auto nonceEnd = std::to_chars(nonceText, nonceText + sizeof nonceText, nonce).ptr;
  const auto stampEnd = std::to_chars(stampText, stampText + sizeof stampText, timestamp).ptr;
  return Md5Of({salt, "_", path, "_", std::string_view(nonceText, static_cast<std::size_t>(nonceEnd - nonceText)), "_",
                std::string_view(stampText, static_cast<std::size_t>(stampEnd - stampText)), "_", digest, "_", key});
}

// The first values of the three fields of an "authx" value, read as a query
// string is read: percent escapes and "+" decoded, a pair with a bad escape
// skipped, a missing field empty. A value that needs no decoding is a view of
// the header itself.
struct AuthxField {
  std::string_view value;
  std::string decoded;  // what `value` shows when it had to be decoded
  bool seen = false;
};
struct AuthxFields {
  AuthxField nonce;
  AuthxField timestamp;
  AuthxField sign;
};

// Filled in place: the fields may point into themselves.
void ParseAuthx(std::string_view header, AuthxFields& out) {
  std::string nameScratch;
  std::string valueScratch;
  // False on a bad escape; `copied` tells whether `into` shows `scratch`.
  auto decode = [](std::string_view raw, std::string& scratch, std::string_view& into, bool& copied) {
    // A plain scan: find_first_of calls memchr for every byte.
    copied = std::any_of(raw.begin(), raw.end(), [](char ch) { return ch == '%' || ch == '+'; });
    if (!copied) {
      into = raw;
      return true;
    }
    auto text = Unescape(raw, true);
    if (!text) return false;
    scratch = std::move(*text);
    into = scratch;
    return true;
  };
  while (!header.empty()) {
    const std::string_view pair = header.substr(0, header.find('&'));
    header.remove_prefix(std::min(header.size(), pair.size() + 1));
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string_view name;
    std::string_view value;
    bool nameCopied = false;
    bool valueCopied = false;
    if (!decode(pair.substr(0, eq), nameScratch, name, nameCopied) ||
        !decode(rawValue, valueScratch, value, valueCopied)) {
      continue;
    }
    AuthxField* field = name == "nonce"       ? &out.nonce
                        : name == "timestamp" ? &out.timestamp
                        : name == "sign"      ? &out.sign
                                              : nullptr;
    if (!field || field->seen) continue;
    field->seen = true;
    if (valueCopied) {
      field->decoded = std::move(valueScratch);
      field->value = field->decoded;
    } else {
      field->value = value;
    }
  }
}

}  // namespace

std::string DecodedPath(std::string_view url) {
  std::string scratch;
  return std::string(DecodedPathView(url, scratch));
}

std::string ParamDigest(const RequestView& request, bool checker) {
  return ParamDigestOf(request, checker).Str();
}

std::string Sign(std::string_view salt, std::string_view path, std::int64_t nonce, std::int64_t timestamp,
                 std::string_view digest, std::string_view key) {
  return SignOf(salt, path, nonce, timestamp, digest, key).Str();
}

Expected<std::string> GenerateAuth(const RequestView& request, std::string_view key, std::string_view salt) {
  if (key.empty() || salt.empty()) return Fail("request signing: signing secrets are not configured");
  const std::string digest = ParamDigest(request, false);
  const std::int64_t nonce = DrawNonce();
  const std::int64_t timestamp = clock::NowMillis();
  const std::string sign = Sign(salt, DecodedPath(request.url), nonce, timestamp, digest, key);
  return fmt::format("nonce={}&timestamp={}&sign={}", nonce, timestamp, sign);
}

bool Check(const RequestView& request, std::string_view authxValue, const CheckPair& pair, std::int64_t nowMillis) {
  if (authxValue.empty() || pair.key.empty() || pair.salt.empty()) return false;
  AuthxFields fields;
  ParseAuthx(authxValue, fields);
  const std::int64_t nonce = ParseIntBase0(fields.nonce.value);
  const std::int64_t timestamp = ParseIntBase0(fields.timestamp.value);
  const std::int64_t windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(pair.ageWindow).count();
  // Either side of now: a stamp from the future must not stay valid for ever.
  // Stamps so far off that the distance overflows are refused as well.
  std::int64_t distance = 0;
  if (__builtin_sub_overflow(nowMillis, timestamp, &distance)) return false;
  if (distance > windowMs || distance < -windowMs) return false;
  std::string pathScratch;
  const Md5Text digest = ParamDigestOf(request, true);
  if (!digest.ok) return false;
  const Md5Text expected =
      SignOf(pair.salt, DecodedPathView(request.url, pathScratch), nonce, timestamp, digest.View(), pair.key);
  if (!expected.ok) return false;
  const std::string_view want = expected.View();
  const std::string_view given = fields.sign.value;
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

}  // namespace zelk::apisigner
