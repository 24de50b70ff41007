#include "login/challenge_response.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "crypto/des.h"

namespace nim::pbx {

using crypto::DesDecryptBlocks;
using crypto::DesEncryptBlocks;

namespace {

constexpr char kFixedKey[9] = "40721953";

// A selection table of 64 entries: entry k picks input bit
// ((k * step + offset) mod range) + 1. With a step prime to the range every
// bit of the range is taken.
constexpr std::array<uint8_t, 64> SelectionTable(int step, int offset, int range) {
  std::array<uint8_t, 64> table{};
  for (int k = 0; k < 64; ++k) table[k] = static_cast<uint8_t>((k * step + offset) % range + 1);
  return table;
}

// The challenge table reads only the first 7 bytes (bits 1 to 56).
constexpr std::array<uint8_t, 64> kChallengeTable = SelectionTable(23, 5, 56);
constexpr std::array<uint8_t, 64> kKeyTable = SelectionTable(37, 11, 64);
constexpr std::array<uint8_t, 64> kResultTable = SelectionTable(45, 17, 64);

// Output bit k (from the most significant bit of byte 0) is input bit
// table[k].
void SelectBits(const uint8_t in[8], const std::array<uint8_t, 64>& table, uint8_t out[8]) {
  std::memset(out, 0, 8);
  for (int k = 0; k < 64; ++k) {
    const int bit = table[k] - 1;
    if ((in[bit / 8] >> (7 - bit % 8)) & 1) out[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

char Digit(uint8_t byte) {
  const int low = byte & 15;
  const int high = byte >> 4;
  if (low <= 9) return static_cast<char>('0' + low);
  if (low == 15) return static_cast<char>('0' + (high <= 9 ? high : high - 8));
  return static_cast<char>('0' + 2 * (low - 10) + ((byte & 0x80) ? 1 : 0));
}

}  // namespace

const uint8_t* VlkFixedKey() { return reinterpret_cast<const uint8_t*>(kFixedKey); }

int EncodeVlkKey(const char* plainKey, uint8_t out[16]) {
  const size_t length = plainKey != nullptr ? std::strlen(plainKey) : 0;
  char text[16] = {};
  for (int group = 0; group < 5; ++group) {
    unsigned value = 0;
    // Reading stops at the first character that is not an octal digit, and
    // never runs past the end of a short key.
    for (size_t i = group * 4u; i < group * 4u + 4 && i < length; ++i) {
      const char c = plainKey[i];
      if (c < '0' || c > '7') break;
      value = value * 8 + static_cast<unsigned>(c - '0');
    }
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03x", value & 0xfffu);
    std::memcpy(text + group * 3, digits, 3);
  }
  std::memcpy(out, text, 16);  // fifteen digits and a zero byte
  DesEncryptBlocks(out, VlkFixedKey(), 16);
  return 0;
}

int ChallengeResponse(const uint8_t encipheredKey[16], const char* challenge, char response[9]) {
  if (challenge == nullptr) return kChallengeRejected;
  for (int i = 0; i < 7; ++i) {
    if (challenge[i] < '0' || challenge[i] > '9') return kChallengeRejected;
  }
  // Deciphered in a copy: the caller's key stays enciphered for the next
  // login.
  uint8_t plain[16];
  std::memcpy(plain, encipheredKey, 16);
  DesDecryptBlocks(plain, VlkFixedKey(), 16);
  uint8_t response_key[8] = {};
  for (int i = 0; i < 7; ++i)
    response_key[i] = static_cast<uint8_t>(HexValue(static_cast<char>(plain[2 * i])) * 16 +
                                           HexValue(static_cast<char>(plain[2 * i + 1])));
  uint8_t challenge_bytes[8] = {};
  std::memcpy(challenge_bytes, challenge, 7);

  uint8_t input[8];
  uint8_t cipher_key[8];
  SelectBits(challenge_bytes, kChallengeTable, input);
  SelectBits(response_key, kKeyTable, cipher_key);
  DesEncryptBlocks(input, cipher_key, 8);
  uint8_t result[8];
  SelectBits(input, kResultTable, result);
  result[0] ^= result[7];
  for (int i = 0; i < 7; ++i) response[i] = Digit(result[i]);
  response[7] = '\0';
  response[8] = '\0';
  std::memset(plain, 0, sizeof plain);
  std::memset(response_key, 0, sizeof response_key);
  return 0;
}

}  // namespace nim::pbx
