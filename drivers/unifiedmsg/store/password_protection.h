#pragma once
// Subscriber passwords as the messaging directory keeps them: one 16-byte
// block enciphered with three-key triple DES in ECB mode, followed by a zero
// byte (17 bytes). The keys come from the MD5 digest of the driver's key
// material (its bind password); no key is stored anywhere.
//
// Key selection from the digest d[0..15]: key 1 is d[0..6], key 2 is
// d[7..13], key 3 is d[14], d[15], d[0..4]; each is followed by a zero byte
// to make its eight bytes. Stored values written under one selection can
// only be read under the same one, so it never changes.
//
// Stateless and thread-safe.

#include <optional>
#include <string>

namespace nim::um {

// Bytes of the plain block and of the stored form.
inline constexpr size_t kPasswordBlockSize = 16;
inline constexpr size_t kStoredPasswordSize = 17;

enum class PasswordResult {
  kOk,
  kTooLong,       // more than 16 bytes: it does not fit the one block
  kCryptoFailed,  // the cipher library failed; nothing was produced
};

// The 17-byte stored form of plain (zero-padded to 16 bytes) into *stored.
// *stored is left empty unless the answer is kOk.
PasswordResult EncryptPassword(const std::string& key_material, const std::string& plain, std::string* stored);

// The plain text of a stored form: only a value of exactly 17 bytes whose
// last byte is zero is deciphered; anything else gives no value. The text
// ends at the first zero byte of the deciphered block.
std::optional<std::string> DecryptPassword(const std::string& key_material, const std::string& stored);

// The three keys as one 24-byte key, for checks against other tools.
std::string PasswordKey(const std::string& key_material);

}  // namespace nim::um
