/*
 * Exercises encryption, key storage and password checks against an in-memory store that counts
 * writes and can be told to fail. The fixture binds a key on that store before each test, so the
 * free functions work in the test bodies; some tests drop or nest the binding to see what changes.
 * The write count shows whether a key was created once, reused or made again.
 */
#include "internal/pkg/encrypt/encrypt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace zelk::encrypt {
namespace {

class FakeStore : public SecretStore {
 public:
  Expected<std::optional<std::string>> Load() override {
    std::lock_guard lock(mu);
    return value;
  }
  Status Store(const std::string& v) override {
    std::lock_guard lock(mu);
    // Refused writes are counted as well, because the count goes up before the failure check.
    ++stores;
    if (failStore) return Fail("disk full");
    value = v;
    return {};
  }
  std::mutex mu;
  std::optional<std::string> value;
  int stores = 0;
  bool failStore = false;
};

class EncryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<FakeStore>();
    key.emplace(store);
  }
  std::string Encrypt(const std::string& text) {
    auto r = AESEncryptToString(text);
    // The message is evaluated only when the check fails, so error() is not read on a success.
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or("");
  }
  std::shared_ptr<FakeStore> store;
  // The key the package's functions use, as the process binds it.
  std::optional<BoundInstallationKey> key;
};

TEST_F(EncryptTest, RoundTripsWithFreshVectorsAndSpecifiedSizes) {
  const std::string a = Encrypt("secret"), b = Encrypt("secret");
  EXPECT_NE(a, b);
  EXPECT_EQ(AESDecryptToString(a).value(), "secret");
  EXPECT_EQ(AESDecryptToString(b).value(), "secret");
  // Empty text still gets a full padding block: 16 bytes of IV and 16 of ciphertext make 32, which
  // is 44 characters in base64.
  EXPECT_EQ(Encrypt("").size(), 44u);
  EXPECT_EQ(AESDecryptToString(Encrypt("")).value(), "");
  // 16 bytes of IV, 16 of text and 16 of padding.
  EXPECT_EQ(AESEncrypt(std::vector<std::uint8_t>(16, 'x'))->size(), 48u);
  EXPECT_EQ(store->stores, 1);

  // A "restart": the key is read back from the store.
  key.reset();
  key.emplace(store);
  EXPECT_EQ(AESDecryptToString(a).value(), "secret");
  // The count stays at 1, so the second key object loaded the stored key instead of making its
  // own.
  EXPECT_EQ(store->stores, 1);
}

TEST_F(EncryptTest, RefusesBadCiphertexts) {
  // 0 and 16 lack a ciphertext block, 31 is one byte short of the minimum, and 40 leaves 24 bytes
  // after the IV, which is no whole number of blocks.
  for (std::size_t n : {0u, 16u, 31u, 40u}) {
    auto r = AESDecrypt(std::vector<std::uint8_t>(n, 1));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().Text(), "密文长度错误") << n;
  }
  // Empty text is valid base64 for zero bytes, so the length check refuses it.
  EXPECT_EQ(AESDecryptToString("").error().Text(), "密文长度错误");
  EXPECT_FALSE(AESDecryptToString("not base64!").has_value());
  // Flip the last ciphertext block's IV input so the padding byte is garbage.
  auto enc = AESEncrypt(std::vector<std::uint8_t>{}).value();
  for (int tries = 0; tries < 256; ++tries) {
    auto bad = enc;
    // In CBC a change to an IV byte changes the same byte of the first plaintext block. The
    // padding here is sixteen bytes of 16, so the first try turns the last one into 17, more than
    // a block.
    bad[15] ^= static_cast<std::uint8_t>(tries + 1);
    auto r = AESDecrypt(bad);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "PKCS7填充错误");
      return;
    }
  }
  FAIL() << "no corrupted padding was refused";
}

TEST_F(EncryptTest, ScrambledKeyKeepsLeadingZeroBytes) {
  std::vector<std::uint8_t> key(32, 0xab);
  key[0] = 0;
  key[1] = 0;
  auto back = UnscrambleKey(ScrambleKey(key));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, key);
  // "xyz" is not hex, and "1" is smaller than the addend.
  EXPECT_FALSE(UnscrambleKey("xyz").has_value());
  EXPECT_FALSE(UnscrambleKey("1").has_value());
}

TEST_F(EncryptTest, UnstoredKeyIsNeverUsed) {
  store->failStore = true;
  EXPECT_FALSE(AESEncryptToString("x").has_value());
  EXPECT_FALSE(store->value.has_value());
}

TEST_F(EncryptTest, WithoutABoundKeyNothingIsEncryptedAndOnlyHashesVerify) {
  const std::string legacy = Encrypt("secret");
  const std::string hashed = HashPassword("secret").value();
  {
    // A key of a test's own, bound inside the fixture's, is used until it ends.
    auto other = std::make_shared<FakeStore>();
    BoundInstallationKey inner(other);
    // A wrong key usually fails on the padding but can by chance yield other text, so the test
    // compares the text and does not insist on an error.
    EXPECT_FALSE(AESDecryptToString(legacy).value_or("") == "secret");
    EXPECT_EQ(inner.Get().DecryptToString(Encrypt("x")).value_or(""), "x");
    EXPECT_EQ(other->stores, 1);
  }
  EXPECT_EQ(AESDecryptToString(legacy).value_or(""), "secret");
  key.reset();
  EXPECT_FALSE(AESEncryptToString("x").has_value());
  EXPECT_FALSE(AESDecryptToString(legacy).has_value());
  EXPECT_FALSE(VerifyPassword(legacy, "secret").match);
  EXPECT_TRUE(VerifyPassword(hashed, "secret").match);
  // The key object itself needs no binding.
  InstallationKey unbound(store);
  EXPECT_TRUE(unbound.VerifyPassword(legacy, "secret").match);
  // The unbound object read the key that the fixture's key had stored, so no second write took
  // place.
  EXPECT_EQ(store->stores, 1);
}

TEST_F(EncryptTest, PasswordsByPlainTextAndDigest) {
  const std::string md5OfSecret = "5eb65d433a752f20d1da4eb86c784c8a";  // md5("secret")
  auto stored = HashPassword("secret");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->find("secret"), std::string::npos);
  EXPECT_NE(*stored, *HashPassword("secret"));  // salted
  struct Case {
    std::string stored, given;
    bool match;
  };
  // The two malformed hashes have iteration counts below and above the accepted range; "garbage"
  // goes to the older form and fails as base64.
  const Case cases[] = {
      {*stored, "secret", true},
      {*stored, md5OfSecret, true},
      {*stored, "5EBE2294ECD0E0F08EAB7690D2A6EE69", true},
      {*stored, "Secret", false},
      {*stored, "", false},
      {"", "", false},
      {"", "secret", false},
      {"pbkdf2_sha256$0$00$00", "secret", false},
      {"pbkdf2_sha256$999999999$00$00", "secret", false},
      {"garbage", "secret", false},
  };
  for (const auto& c : cases) {
    auto v = VerifyPassword(c.stored, c.given);
    EXPECT_EQ(v.match, c.match) << c.stored << " / " << c.given;
    // Fresh hashes already carry the current iteration count, so even a match offers no
    // replacement.
    EXPECT_TRUE(v.replacement.empty());
  }
}

TEST_F(EncryptTest, EncryptedFormVerifiesAndIsReplaced) {
  const std::string legacy = Encrypt("secret");
  for (std::string given : {"secret", "5eb65d433a752f20d1da4eb86c784c8a"}) {
    auto v = VerifyPassword(legacy, given);
    ASSERT_TRUE(v.match) << given;
    ASSERT_FALSE(v.replacement.empty());
    EXPECT_TRUE(VerifyPassword(v.replacement, "secret").match);
    EXPECT_TRUE(VerifyPassword(v.replacement, given).match);
  }
  EXPECT_FALSE(VerifyPassword(legacy, "wrong").match);
  EXPECT_FALSE(VerifyPassword(Encrypt(""), "").match);
}

TEST_F(EncryptTest, ConcurrencyFirstUseStoresOneKey) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (auto e = AESEncryptToString("x"); e && AESDecryptToString(*e).value_or("") == "x") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  // Two threads each making a key would show up here as a second write.
  EXPECT_EQ(store->stores, 1);
}

}  // namespace
}  // namespace zelk::encrypt
