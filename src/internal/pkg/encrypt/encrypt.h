// Password protection.
//
// Stored passwords are a salted PBKDF2-HMAC-SHA256 hash of the lower-case hex
// MD5 of the password, so a login may send either the password or its MD5
// digest. The older reversible form (AES-256-CBC under one installation key,
// base64 of IV + ciphertext) is still read, and VerifyPassword hands back the
// hashed replacement so callers rewrite it at the next successful login.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"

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

struct Verification {
  bool match = false;
  // Non-empty when the stored text should be replaced by this one (an older
  // form or weaker parameters); only set on a match.
  std::string replacement{};
};

// The installation key: read from its store at first use (made and stored
// there when there is none yet) and held in memory from then on. The process
// builds it once the library database is open. Thread-safe.
class InstallationKey {
 public:
  static constexpr std::size_t kKeyBytes = 32;

  explicit InstallationKey(std::shared_ptr<SecretStore> store);
  InstallationKey(const InstallationKey&) = delete;
  InstallationKey& operator=(const InstallationKey&) = delete;

  // AES-256-CBC: a fresh IV, then the PKCS#7-padded ciphertext.
  Expected<std::vector<std::uint8_t>> Encrypt(std::span<const std::uint8_t> plain);
  Expected<std::vector<std::uint8_t>> Decrypt(std::span<const std::uint8_t> data);
  // The same, as base64 text.
  Expected<std::string> EncryptToString(std::string_view text);
  Expected<std::string> DecryptToString(std::string_view encrypted);
  // VerifyPassword with the older encrypted form read under this key.
  Verification VerifyPassword(std::string_view stored, std::string_view given);

 private:
  Expected<std::array<std::uint8_t, kKeyBytes>> Key();

  std::mutex mu_;  // secretLock: guards everything below
  std::shared_ptr<SecretStore> store_;
  std::optional<std::array<std::uint8_t, kKeyBytes>> key_;
};

// The key the free functions below use, for as long as the binding lives.
using InstallationKeyBinding = syncx::Bound<InstallationKey>::Binding;
InstallationKeyBinding BindInstallationKey(InstallationKey& key);

// The key and its binding, as the process keeps them.
using BoundInstallationKey = syncx::BoundObject<InstallationKey, BindInstallationKey>;

// The bound key's; without one, an error ("encryption key store is not set").
Expected<std::string> AESEncryptToString(std::string_view text);
Expected<std::string> AESDecryptToString(std::string_view encrypted);
Expected<std::vector<std::uint8_t>> AESEncrypt(std::span<const std::uint8_t> plain);
Expected<std::vector<std::uint8_t>> AESDecrypt(std::span<const std::uint8_t> data);

// The text to store for a new password.
Expected<std::string> HashPassword(std::string_view password);

// True for text in HashPassword's stored form.
bool IsPasswordHash(std::string_view stored);

// Checks `given` (the password, or the hex MD5 digest of it) against the
// stored text. An empty stored text never matches. Comparisons are
// constant-time. The older encrypted form is read under the bound key; it
// never matches without one.
Verification VerifyPassword(std::string_view stored, std::string_view given);

// The scrambled form of a key and back; exposed for tests.
std::string ScrambleKey(std::span<const std::uint8_t> key);
Expected<std::vector<std::uint8_t>> UnscrambleKey(std::string_view stored);

}  // namespace zelk::encrypt
