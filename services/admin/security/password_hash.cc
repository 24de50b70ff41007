/*
 * Makes and checks the stored form of a password. HashPassword draws a salt, derives the hash and
 * writes marker, iterations, salt and hash into one string. VerifyPassword takes that string
 * apart, derives again with the parameters found in it and compares the results. Because the
 * parameters travel with each hash, a new iteration count leaves older hashes usable.
 */
#include "admin/security/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

namespace nim::admin {
namespace {

constexpr const char* kMarker = "$pbkdf2-sha256$";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Bounds what a stored row can make a login cost.
constexpr long kMaxIterations = 10000000;

std::string ToHex(const unsigned char* bytes, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    // High four bits first: the byte 0xA7 becomes "a7".
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 0x0F];
  }
  return hex;
}

// An empty text succeeds and gives no bytes, so a caller that needs some must check for that
// itself.
bool FromHex(const std::string& hex, std::vector<unsigned char>* bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    char* end = nullptr;
    const long value = std::strtol(pair, &end, 16);
    // strtol stops at the first character that is no hex digit: for "4g" end is pair + 1, and the
    // text is refused.
    if (end != pair + 2) return false;
    bytes->push_back(static_cast<unsigned char>(value));
  }
  return true;
}

// The caller picks the output size; VerifyPassword passes the length of the stored hash, so both
// sides have the same number of bytes.
bool Derive(const std::string& password, const std::vector<unsigned char>& salt, int iterations,
            std::vector<unsigned char>* out, size_t size) {
  out->assign(size, 0);
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(size),
                           out->data()) == 1;
}

}  // namespace

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
// It says nothing about the fields after the marker.
bool IsPasswordHash(const std::string& stored) { return stored.rfind(kMarker, 0) == 0; }

std::string HashPassword(const std::string& password, int iterations) {
  std::vector<unsigned char> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::string();
  std::vector<unsigned char> hash;
  if (!Derive(password, salt, iterations, &hash, kHashBytes)) return std::string();
  return std::string(kMarker) + std::to_string(iterations) + "$" + ToHex(salt.data(), salt.size()) + "$" +
         ToHex(hash.data(), hash.size());
}

bool VerifyPassword(const std::string& password, const std::string& stored) {
  if (!IsPasswordHash(stored)) return false;
  const std::string rest = stored.substr(std::char_traits<char>::length(kMarker));
  const size_t a = rest.find('$');
  // With no first "$" b becomes npos as well, so one test covers both. For "60000$ab$cd" a is 5
  // and b is 8, which gives the salt "ab" and the hash "cd".
  const size_t b = a == std::string::npos ? a : rest.find('$', a + 1);
  if (b == std::string::npos) return false;
  char* end = nullptr;
  const std::string count = rest.substr(0, a);
  const long iterations = std::strtol(count.c_str(), &end, 10);
  // A count such as "60000x" leaves end on the "x". The upper bound also keeps the cast to int
  // below free of loss.
  if (count.empty() || *end != '\0' || iterations < 1 || iterations > kMaxIterations) return false;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> expected;
  // An empty hash must be refused here: comparing zero bytes would accept every password.
  if (!FromHex(rest.substr(a + 1, b - a - 1), &salt) || !FromHex(rest.substr(b + 1), &expected) ||
      expected.empty() || expected.size() > 64) {
    return false;
  }
  std::vector<unsigned char> actual;
  if (!Derive(password, salt, static_cast<int>(iterations), &actual, expected.size())) return false;
  return CRYPTO_memcmp(actual.data(), expected.data(), expected.size()) == 0;
}

}  // namespace nim::admin
