/*
 * Pins the stored form of a password by comparing it with what the openssl program makes of the
 * same block and with a fixed key written out in hex, then checks the way back and the refusals.
 * Encrypted gives the tests their stored values and reports a failure when enciphering is refused.
 * The tests share no state.
 */
#include "store/password_protection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace nim::um;

namespace {

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Encrypted(const std::string& key, const std::string& plain) {
  std::string stored;
  EXPECT_EQ(EncryptPassword(key, plain, &stored), PasswordResult::kOk);
  return stored;
}

// What the openssl command line makes of the zero-padded block under the same 24-byte key.
std::string OpenSslCipher(const std::string& key, const std::string& plain) {
  nim::test::TempDir dir("umpw");
  std::string block = plain;
  // With -nopad openssl takes whole eight-byte blocks, so the padding is done here: "1234" becomes
  // four digits and twelve zero bytes.
  block.resize(kPasswordBlockSize, '\0');
  const std::string in = dir.Write("plain.bin", block);
  const std::string out = dir.File("cipher.bin");
  nim::test::ChildProcess openssl(
      {OPENSSL_PROGRAM, "enc", "-des-ede3", "-nopad", "-K", Hex(key), "-in", in, "-out", out});
  EXPECT_EQ(openssl.Wait(std::chrono::seconds(20)), 0) << openssl.Output();
  return nim::test::ReadFile(out);
}

}  // namespace

TEST(PasswordProtection, StoredFormIsTheTripleDesOfThePaddedBlockAndAZeroByte) {
  const std::string stored = Encrypted("secret", "1234");
  ASSERT_EQ(stored.size(), 17u);
  EXPECT_EQ(stored.back(), '\0');
  const std::string key = PasswordKey("secret");
  ASSERT_EQ(key.size(), 24u);
  EXPECT_EQ(Hex(stored.substr(0, 16)), Hex(OpenSslCipher(key, "1234")));
}

TEST(PasswordProtection, KeySelectionIsPinned) {
  // MD5("secret") = 5ebe2294ecd0e0f08eab7690d2a6ee69: seven bytes a key,
  // taken round the digest, each followed by a zero byte. Stored passwords
  // depend on it, so it must never change.
  EXPECT_EQ(Hex(PasswordKey("secret")), "5e0870a417f9fa880dfcaf4de0a420cd4a204fa2228c0300");
  EXPECT_EQ(Hex(Encrypted("secret", "1234")), Hex(OpenSslCipher(PasswordKey("secret"), "1234")) + "00");
}

TEST(PasswordProtection, RoundTripsAndIsDeterministic) {
  // The last case is eight two-byte characters: the limit of sixteen counts bytes, and a full
  // block has no padding to strip.
  const std::string cases[] = {"", "1234", "abcdefghijklmnop", "\xc3\xb1\xc3\xb1\xc3\xb1\xc3\xb1\xc3\xb1\xc3\xb1\xc3\xb1\xc3\xb1"};
  for (const std::string& plain : cases) {
    SCOPED_TRACE(Hex(plain));
    ASSERT_LE(plain.size(), 16u);
    const std::string stored = Encrypted("key material", plain);
    EXPECT_EQ(stored, Encrypted("key material", plain));
    EXPECT_EQ(DecryptPassword("key material", stored), plain);
  }
}

TEST(PasswordProtection, OtherKeyMaterialDoesNotGiveThePassword) {
  const std::string stored = Encrypted("secret", "1234");
  // value_or turns a missing result into the very password that must not appear, so the wrong key
  // has to yield some other text, not none.
  EXPECT_NE(DecryptPassword("Secret", stored).value_or("1234"), "1234");
  EXPECT_NE(stored, Encrypted("secret2", "1234"));
}

TEST(PasswordProtection, PasswordsOverSixteenBytesAreRefused) {
  // Filled beforehand to show that a refusal clears the output instead of leaving it alone.
  std::string stored = "left over";
  EXPECT_EQ(EncryptPassword("secret", "12345678901234567", &stored), PasswordResult::kTooLong);
  EXPECT_TRUE(stored.empty());
}

TEST(PasswordProtection, OnlySeventeenBytesEndingInZeroAreDecrypted) {
  const std::string good = Encrypted("secret", "1234");
  std::string no_zero = good;
  no_zero.back() = 'x';
  // The first three fail on their length (0, 16 and 18); the last has the right seventeen bytes
  // and fails on its final byte.
  const std::string cases[] = {"", good.substr(0, 16), good + std::string(1, '\0'), no_zero};
  for (const std::string& stored : cases) {
    SCOPED_TRACE(stored.size());
    EXPECT_FALSE(DecryptPassword("secret", stored).has_value());
  }
  EXPECT_EQ(DecryptPassword("secret", good), "1234");
}
