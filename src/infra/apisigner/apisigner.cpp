#include "infra/apisigner/apisigner.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "infra/clock/clock.h"

namespace zelk::apisigner {

namespace {

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  std::string out;
  out.reserve(length * 2);
  // Every signed request computes two of these: no formatting per byte.
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0xf];
  }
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
    if (value > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return 0;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

std::int64_t DrawNonce() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<std::int64_t>(std::uniform_int_distribution<std::int64_t>(0, 899999)(rng)) + 100000;
}

}  // namespace

std::string DecodedPath(std::string_view url) {
  std::string_view raw = Split(url).path;
  std::string path = Unescape(raw, false).value_or(std::string(raw));
  return path.empty() ? "/" : path;
}

std::string ParamDigest(const RequestView& request, bool checker) {
  if (request.method != "GET") return Md5Hex(request.body);
  std::string text;
  for (const auto& [name, values] : ParseQuery(Split(request.url).query)) {
    if (checker && name == "sign") continue;
    if (!text.empty()) text += '&';
    text += name + "=" + values.front();
  }
  return Md5Hex(text);
}

std::string Sign(std::string_view salt, std::string_view path, std::int64_t nonce, std::int64_t timestamp,
                 std::string_view digest, std::string_view key) {
  return Md5Hex(fmt::format("{}_{}_{}_{}_{}_{}", salt, path, nonce, timestamp, digest, key));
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
  auto fields = ParseQuery(authxValue);
  auto first = [&](const std::string& name) -> std::string {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second.front();
  };
  const std::int64_t nonce = ParseIntBase0(first("nonce"));
  const std::int64_t timestamp = ParseIntBase0(first("timestamp"));
  const std::string received = first("sign");
  const std::int64_t windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(pair.ageWindow).count();
  // Either side of now: a stamp from the future must not stay valid for ever.
  // Stamps so far off that the distance overflows are refused as well.
  std::int64_t distance = 0;
  if (__builtin_sub_overflow(nowMillis, timestamp, &distance)) return false;
  if (distance > windowMs || distance < -windowMs) return false;
  const std::string expected =
      Sign(pair.salt, DecodedPath(request.url), nonce, timestamp, ParamDigest(request, true), pair.key);
  return received.size() == expected.size() && CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

}  // namespace zelk::apisigner
