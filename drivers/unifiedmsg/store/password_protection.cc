/*
 * Turns a password of up to 16 bytes into a fixed 17-byte enciphered form and back, using
 * OpenSSL's EVP calls. Both directions derive the 24-byte key with PasswordKey and then run one
 * block through Cipher, so writer and reader must pass the same key material. A library failure
 * surfaces as false from the helpers, as an empty key from PasswordKey, and to callers as
 * kCryptoFailed or no value.
 */
#include "store/password_protection.h"

#include <openssl/evp.h>

#include <memory>

namespace nim::um {
namespace {

constexpr size_t kDigestSize = 16;
constexpr size_t kKeyBytesTaken = 7;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

bool Digest(const std::string& key_material, unsigned char out[kDigestSize]) {
  unsigned int length = 0;
  return EVP_Digest(key_material.data(), key_material.size(), out, &length, EVP_md5(), nullptr) == 1 &&
         length == kDigestSize;
}

// One pass of DES-EDE3 ECB over the block, padding off; false on any failure.
bool Cipher(const std::string& key, const unsigned char in[kPasswordBlockSize], bool encrypt,
            unsigned char out[kPasswordBlockSize]) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        nullptr, encrypt ? 1 : 0) != 1) {
    return false;
  }
  // Must follow the init call, which sets up the context. With padding on, enciphering 16 full
  // bytes would make a third 8-byte block and write past the 16 bytes of out.
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) return false;
  int written = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(kPasswordBlockSize)) != 1) return false;
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + written, &tail) != 1) return false;
  return static_cast<size_t>(written + tail) == kPasswordBlockSize;
}

}  // namespace

std::string PasswordKey(const std::string& key_material) {
  unsigned char d[kDigestSize];
  if (!Digest(key_material, d)) return "";
  // Seven digest bytes a key, taken round the digest, each key closed by a zero byte.
  std::string key;
  for (size_t k = 0; k < 3; ++k) {
    // The modulo wraps the third key round the digest: k = 2, i = 2 gives index 16, which becomes
    // d[0].
    for (size_t i = 0; i < kKeyBytesTaken; ++i) key.push_back(static_cast<char>(d[(k * kKeyBytesTaken + i) % kDigestSize]));
    key.push_back('\0');
  }
  return key;
}

PasswordResult EncryptPassword(const std::string& key_material, const std::string& plain, std::string* stored) {
  stored->clear();
  // Checked before the copy below, because block holds exactly 16 bytes; the rest of a shorter
  // password stays zero.
  if (plain.size() > kPasswordBlockSize) return PasswordResult::kTooLong;
  const std::string key = PasswordKey(key_material);
  if (key.empty()) return PasswordResult::kCryptoFailed;
  unsigned char block[kPasswordBlockSize] = {};
  plain.copy(reinterpret_cast<char*>(block), plain.size());
  unsigned char out[kPasswordBlockSize];
  if (!Cipher(key, block, true, out)) return PasswordResult::kCryptoFailed;
  stored->assign(reinterpret_cast<const char*>(out), kPasswordBlockSize);
  stored->push_back('\0');
  return PasswordResult::kOk;
}

std::optional<std::string> DecryptPassword(const std::string& key_material, const std::string& stored) {
  // The size test also bounds the read, as Cipher takes 16 bytes from stored without looking at
  // its length.
  if (stored.size() != kStoredPasswordSize || stored.back() != '\0') return std::nullopt;
  const std::string key = PasswordKey(key_material);
  if (key.empty()) return std::nullopt;
  unsigned char out[kPasswordBlockSize];
  if (!Cipher(key, reinterpret_cast<const unsigned char*>(stored.data()), false, out)) return std::nullopt;
  const char* text = reinterpret_cast<const char*>(out);
  // A 16-byte password fills the block and leaves no zero, so the scan is bounded by the block
  // size as well.
  size_t length = 0;
  while (length < kPasswordBlockSize && text[length] != '\0') ++length;
  return std::string(text, length);
}

}  // namespace nim::um
