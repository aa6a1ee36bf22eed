/*
 * Hashes text with OpenSSL and spreads named files over a two-level folder tree, both levels taken
 * from the SHA-256 of the name; JoinInside then adds the name itself.
 */
#include "internal/util/storepath.h"

#include <openssl/evp.h>

#include <array>

#include "internal/util/paths.h"

namespace zelk::util {

namespace {

std::string HexDigest(std::string_view text, const EVP_MD* md) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // The call sets the length: 32 bytes for SHA-256, 20 for SHA-1, and only those are written out.
  EVP_Digest(text.data(), text.size(), digest.data(), &length, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string HashString(std::string_view text) { return HexDigest(text, EVP_sha256()); }

std::string Sha1Hex(std::string_view text) { return HexDigest(text, EVP_sha1()); }

std::string GetHashFilePathTheSame(std::string_view name) {
  const std::string h = HashString(name);
  // The digest mod 20, digit by digit, so no 256-bit arithmetic is needed.
  unsigned remainder = 0;
  // A digest starting "ba" takes the remainder from 0 to 11, then to (11 * 16 + 10) % 20 = 6. It
  // stays below 20, so the product cannot overflow.
  for (char c : h) {
    unsigned digit = (c >= 'a') ? static_cast<unsigned>(c - 'a' + 10) : static_cast<unsigned>(c - '0');
    remainder = (remainder * 16 + digit) % 20;
  }
  const unsigned level2 = remainder + 1;
  std::string folder = "/" + h.substr(0, 2) + "/" + (level2 < 10 ? "0" : "") + std::to_string(level2);
  return JoinInside(folder, name);
}

}  // namespace zelk::util
