// Password protection.
//
// Stored passwords are a salted PBKDF2-HMAC-SHA256 hash of the lower-case hex
// MD5 of the password, so a login may send either the password or its MD5
// digest. The older reversible form (AES-256-CBC under one installation key,
// base64 of IV + ciphertext) is still read, and VerifyPassword hands back the
// hashed replacement so callers rewrite it at the next successful login.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"

namespace zelk::encrypt {

// Where the installation key lives in its stored (scrambled) form. The
// library database provides the real one; tests use a fake.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored value, or none when no key was made yet.
  virtual Expected<std::optional<std::string>> Load() = 0;
  virtual Status Store(const std::string& value) = 0;
};
// Installs the store and forgets any key held in memory. Thread-safe.
void SetSecretStore(std::shared_ptr<SecretStore> store);

Expected<std::string> AESEncryptToString(std::string_view text);
Expected<std::string> AESDecryptToString(std::string_view encrypted);
Expected<std::vector<std::uint8_t>> AESEncrypt(std::span<const std::uint8_t> plain);
Expected<std::vector<std::uint8_t>> AESDecrypt(std::span<const std::uint8_t> data);

// The text to store for a new password.
Expected<std::string> HashPassword(std::string_view password);

// True for text in HashPassword's stored form.
bool IsPasswordHash(std::string_view stored);

struct Verification {
  bool match = false;
  // Non-empty when the stored text should be replaced by this one (an older
  // form or weaker parameters); only set on a match.
  std::string replacement{};
};
// Checks `given` (the password, or the hex MD5 digest of it) against the
// stored text. An empty stored text never matches. Comparisons are
// constant-time.
Verification VerifyPassword(std::string_view stored, std::string_view given);

// The scrambled form of a key and back; exposed for tests.
std::string ScrambleKey(std::span<const std::uint8_t> key);
Expected<std::vector<std::uint8_t>> UnscrambleKey(std::string_view stored);

}  // namespace zelk::encrypt
