/*
 * Hashes and checks passwords, and encrypts data under one installation key. VerifyUnder chooses
 * by the stored text's prefix: a hash is recomputed with its own salt and iteration count, other
 * text is decrypted under the installation key and compared. Key() loads or creates that key under
 * mu_, and Encrypt and Decrypt both start there. The free functions look up the bound key on each
 * call; hashing a password and checking a hash work without one.
 */
#include "internal/pkg/encrypt/encrypt.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <mutex>

#include "infra/textx/textx.h"

namespace zelk::encrypt {

namespace {

constexpr std::size_t kKeySize = InstallationKey::kKeyBytes;
// The AES block size, which is also the length of the IV in front of each ciphertext.
constexpr std::size_t kBlock = 16;
// Affine scramble of the stored key: k * M + A.
constexpr BN_ULONG kMultiplier = 7919;
// UnscrambleKey undoes both steps with the same constants, so changing either one makes keys
// already stored come back wrong.
constexpr BN_ULONG kAddend = 104729;

// The stored text is scheme$iterations$salt$hash, with the salt and the hash in hex.
constexpr std::string_view kHashScheme = "pbkdf2_sha256";
// Raising this makes VerifyUnder offer a replacement for hashes stored with a lower count; they
// still verify with the count they carry.
constexpr int kIterations = 120000;
constexpr int kMaxIterations = 10'000'000;  // a corrupted row must not stall a login
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;

using Bytes = std::vector<std::uint8_t>;

syncx::Bound<InstallationKey> boundInstallationKey;

auto NoInstallationKey() { return Fail("encryption key store is not set"); }

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Empty text gives an empty vector, not a failure, so the caller has to check the size it needs.
std::optional<Bytes> Unhex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto r = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    // The end pointer matters as well as the error code: for "1g" from_chars succeeds after one
    // digit.
    if (r.ec != std::errc() || r.ptr != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::string Base64(std::span<const std::uint8_t> bytes) {
  // Each started group of 3 bytes takes 4 characters: 32 bytes give 4 * 11 = 44. EVP_EncodeBlock
  // also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Expected<Bytes> Unbase64(std::string_view text) {
  // Length and alphabet are checked before decoding, because EVP_DecodeBlock by itself skips some
  // white space around the text.
  if (text.size() % 4) return Fail("illegal base64 data at input byte " + std::to_string(text.size()));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool pad = c == '=' && i + 2 >= text.size();
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || pad)) {
      return Fail("illegal base64 data at input byte " + std::to_string(i));
    }
  }
  Bytes out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Fail("illegal base64 data");
  // For "eA==" the decoder reports 3 bytes, and the two "=" bring that down to the 1 real byte.
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock keeps the bytes the "=" padding stands for.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// The digits are lower case, and must stay so: this text, not the raw digest, is what gets hashed
// and compared.
std::string Md5Hex(std::string_view text) {
  std::array<std::uint8_t, 16> d{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_md5(), nullptr);
  return Hex(d);
}

bool IsHexDigest(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool SameText(std::string_view a, std::string_view b) {
  // The sizes must agree first, because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The input must be whole 16-byte blocks: with padding switched off, the final step fails on a
// partial block. The key must hold 32 bytes and the IV 16, since OpenSSL gets only their pointers.
Expected<Bytes> Cbc(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                    std::span<const std::uint8_t> in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
    return Fail("cipher init failed");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);  // padding is ours, to check it ourselves
  Bytes out(in.size() + kBlock);
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
    return Fail("cipher failed");
  }
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

Expected<Bytes> Pbkdf2(std::string_view digest, std::span<const std::uint8_t> salt, int iterations) {
  Bytes out(kHashSize);
  if (PKCS5_PBKDF2_HMAC(digest.data(), static_cast<int>(digest.size()), salt.data(), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    return Fail("pbkdf2 failed");
  }
  return out;
}

// Takes the digest instead of the password so that VerifyUnder can rehash after a login that sent
// only the digest. The digest must be lower case to match later checks.
Expected<std::string> HashDigest(std::string_view md5hex) {
  std::array<std::uint8_t, kSaltSize> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return Fail("read random salt failed");
  auto hash = Pbkdf2(md5hex, salt, kIterations);
  if (!hash) return std::unexpected(hash.error());
  return std::string(kHashScheme) + "$" + std::to_string(kIterations) + "$" + Hex(salt) + "$" + Hex(*hash);
}

}  // namespace

InstallationKey::InstallationKey(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

Expected<std::array<std::uint8_t, kKeySize>> InstallationKey::Key() {
  // The lock is held through loading and storing, so threads racing on the first use wait and then
  // get the same key. After a failure key_ stays empty and the next call tries again.
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  if (!store_) return NoInstallationKey();
  auto stored = store_->Load();
  if (!stored) return std::unexpected(stored.error());
  std::array<std::uint8_t, kKeySize> key{};
  if (*stored) {
    auto bytes = UnscrambleKey(**stored);
    if (!bytes) return std::unexpected(bytes.error());
    // UnscrambleKey fills short values up to the key size, so only a longer one is refused here.
    if (bytes->size() != kKeySize) return Fail("crypto/aes: invalid key size " + std::to_string(bytes->size()));
    std::copy(bytes->begin(), bytes->end(), key.begin());
  } else {
    // Random bytes: machine facts and the time are guessable.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return Fail("read random key failed");
    // A key that cannot be stored must not be used: nothing it encrypts
    // could be decrypted after a restart.
    if (auto r = store_->Store(ScrambleKey(key)); !r) return std::unexpected(r.error());
  }
  key_ = key;
  return key;
}

InstallationKeyBinding BindInstallationKey(InstallationKey& key) { return {boundInstallationKey, key}; }

std::string ScrambleKey(std::span<const std::uint8_t> key) {
  // The key is read as a big-endian number. A key of value 1 becomes 7919 + 104729 = 112648,
  // stored as "01b808".
  BIGNUM* n = BN_bin2bn(key.data(), static_cast<int>(key.size()), nullptr);
  BN_mul_word(n, kMultiplier);
  BN_add_word(n, kAddend);
  char* hex = BN_bn2hex(n);
  std::string out = textx::AsciiLower(hex);
  OPENSSL_free(hex);
  BN_free(n);
  return out;
}

Expected<Bytes> UnscrambleKey(std::string_view stored) {
  // BN_hex2bn accepts a minus sign and stops at the first character that is no hex digit, so the
  // whole text is checked beforehand.
  if (stored.empty() || !std::all_of(stored.begin(), stored.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return Fail("invalid stored key");
  }
  BIGNUM* n = nullptr;
  const std::string text(stored);
  if (BN_hex2bn(&n, text.c_str()) == 0) return Fail("invalid stored key");
  Bytes out;
  // Subtraction comes first because the addend went in last: 112648 - 104729 = 7919, and 7919 /
  // 7919 = 1. A stored value below the addend turns negative and is refused. Both steps change n
  // in place.
  if (BN_cmp(n, BN_value_one()) >= 0 && BN_sub_word(n, kAddend) == 1 && !BN_is_negative(n) &&
      BN_div_word(n, kMultiplier) != static_cast<BN_ULONG>(-1)) {
    out.resize(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
  } else {
    BN_free(n);
    return Fail("invalid stored key");
  }
  BN_free(n);
  // Leading zero bytes do not survive as a number.
  if (out.size() < kKeySize) out.insert(out.begin(), kKeySize - out.size(), 0);
  return out;
}

Expected<Bytes> InstallationKey::Encrypt(std::span<const std::uint8_t> plain) {
  auto key = Key();
  if (!key) return std::unexpected(key.error());
  Bytes padded(plain.begin(), plain.end());
  // The padding is 1 to 16 bytes, each holding the count: 5 bytes of text get 11 bytes of value
  // 11, and 16 bytes get a whole extra block, so Decrypt can tell padding from data.
  const std::size_t pad = kBlock - plain.size() % kBlock;
  padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
  Bytes out(kBlock);
  if (RAND_bytes(out.data(), static_cast<int>(kBlock)) != 1) return Fail("read random iv failed");
  auto body = Cbc(true, *key, std::span(out).first(kBlock), padded);
  if (!body) return std::unexpected(body.error());
  // Appending waits until Cbc has read the IV, since growing the vector may move its bytes.
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

Expected<Bytes> InstallationKey::Decrypt(std::span<const std::uint8_t> data) {
  auto key = Key();
  if (!key) return std::unexpected(key.error());
  // A vector without a single ciphertext block is as wrong as a cut one.
  if (data.size() < 2 * kBlock || (data.size() - kBlock) % kBlock != 0) return Fail("密文长度错误");
  auto plain = Cbc(false, *key, data.first(kBlock), data.subspan(kBlock));
  if (!plain) return std::unexpected(plain.error());
  // The length check above guarantees at least one block, so back() has a byte to read.
  const std::size_t n = plain->back();
  bool ok = n >= 1 && n <= kBlock && n <= plain->size();
  // Each of the last n bytes must equal n: an ending of 4 4 4 4 passes, 3 4 4 4 does not.
  for (std::size_t i = 0; ok && i < n; ++i) ok = (*plain)[plain->size() - 1 - i] == n;
  if (!ok) return Fail("PKCS7填充错误");
  plain->resize(plain->size() - n);
  return plain;
}

Expected<std::string> InstallationKey::EncryptToString(std::string_view text) {
  auto out = Encrypt(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!out) return std::unexpected(out.error());
  return Base64(*out);
}

Expected<std::string> InstallationKey::DecryptToString(std::string_view encrypted) {
  auto bytes = Unbase64(encrypted);
  if (!bytes) return std::unexpected(bytes.error());
  auto plain = Decrypt(*bytes);
  if (!plain) return std::unexpected(plain.error());
  return std::string(plain->begin(), plain->end());
}

Expected<Bytes> AESEncrypt(std::span<const std::uint8_t> plain) {
  InstallationKey* key = boundInstallationKey.Get();
  if (key == nullptr) return NoInstallationKey();
  return key->Encrypt(plain);
}

Expected<Bytes> AESDecrypt(std::span<const std::uint8_t> data) {
  InstallationKey* key = boundInstallationKey.Get();
  if (key == nullptr) return NoInstallationKey();
  return key->Decrypt(data);
}

Expected<std::string> AESEncryptToString(std::string_view text) {
  InstallationKey* key = boundInstallationKey.Get();
  if (key == nullptr) return NoInstallationKey();
  return key->EncryptToString(text);
}

Expected<std::string> AESDecryptToString(std::string_view encrypted) {
  InstallationKey* key = boundInstallationKey.Get();
  if (key == nullptr) return NoInstallationKey();
  return key->DecryptToString(encrypted);
}

bool IsPasswordHash(std::string_view stored) {
  // Only the prefix is examined, so a damaged hash still counts as one here and fails later in
  // VerifyPassword.
  return stored.starts_with(std::string(kHashScheme) + "$");
}

Expected<std::string> HashPassword(std::string_view password) { return HashDigest(Md5Hex(password)); }

namespace {

// The older encrypted form is read under `key`; without one it never matches.
Verification VerifyUnder(InstallationKey* key, std::string_view stored, std::string_view given) {
  if (stored.empty() || given.empty()) return {};
  // The given text is first taken as the password itself. If it also looks like an MD5 digest it
  // is tried as one too, so a real password of 32 hex digits still works.
  std::vector<std::string> digests = {Md5Hex(given)};
  if (IsHexDigest(given)) digests.push_back(textx::AsciiLower(given));

  if (stored.starts_with(kHashScheme) && stored.size() > kHashScheme.size() && stored[kHashScheme.size()] == '$') {
    std::string_view rest = stored.substr(kHashScheme.size() + 1);
    const auto a = rest.find('$');
    // When the first "$" is missing, b becomes npos too, and one check covers both separators.
    const auto b = a == std::string_view::npos ? a : rest.find('$', a + 1);
    if (b == std::string_view::npos) return {};
    int iterations = 0;
    auto r = std::from_chars(rest.data(), rest.data() + a, iterations);
    // The number must reach right up to the "$", so "12x" is refused, and the range is checked
    // before any hashing starts.
    if (r.ec != std::errc() || r.ptr != rest.data() + a || iterations < 1 || iterations > kMaxIterations) return {};
    auto salt = Unhex(rest.substr(a + 1, b - a - 1));
    auto want = Unhex(rest.substr(b + 1));
    // The hash length must be exact because the comparison below reads kHashSize bytes from both
    // sides.
    if (!salt || !want || want->size() != kHashSize) return {};
    for (const auto& d : digests) {
      auto got = Pbkdf2(d, *salt, iterations);
      if (got && CRYPTO_memcmp(got->data(), want->data(), kHashSize) == 0) {
        Verification v{.match = true};
        // The digest that matched is hashed again with the current count. If that fails the
        // replacement stays empty and the login still counts as a match.
        if (iterations < kIterations) v.replacement = HashDigest(d).value_or("");
        return v;
      }
    }
    // Text with the hash prefix ends here and never falls through to decryption.
    return {};
  }

  // The older encrypted form.
  if (key == nullptr) return {};
  auto plain = key->DecryptToString(stored);
  if (!plain || plain->empty()) return {};
  const std::string plainDigest = Md5Hex(*plain);
  bool match = SameText(given, *plain);
  // SameText stands on the left of || so that it runs for each digest, even after a match.
  for (const auto& d : digests) match = SameText(d, plainDigest) || match;
  if (!match) return {};
  // The replacement is built from the decrypted password's own digest, so it accepts both the
  // password and its digest afterwards.
  return Verification{.match = true, .replacement = HashDigest(plainDigest).value_or("")};
}

}  // namespace

Verification InstallationKey::VerifyPassword(std::string_view stored, std::string_view given) {
  return VerifyUnder(this, stored, given);
}

Verification VerifyPassword(std::string_view stored, std::string_view given) {
  return VerifyUnder(boundInstallationKey.Get(), stored, given);
}

}  // namespace zelk::encrypt
