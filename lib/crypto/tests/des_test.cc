/*
 * Checks the block cipher against known key, plaintext and ciphertext triples in both directions,
 * and checks that a partial block stays untouched. Hex and FromHex convert between the vectors'
 * text and raw bytes.
 */
#include "crypto/des.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace nim::crypto {
namespace {

// Digits come out in upper case, matching the vectors, because the tests compare the strings
// exactly.
std::string Hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// The text needs an even number of hex digits, and out must hold half as many bytes; no length is
// passed to check this.
void FromHex(const char* text, uint8_t* out) {
  for (size_t i = 0; text[2 * i] != '\0'; ++i) {
    out[i] = static_cast<uint8_t>(std::stoi(std::string(text + 2 * i, 2), nullptr, 16));
  }
}

TEST(DesTest, PublishedVectorsBothWays) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
  };
  for (const Case& c : cases) {
    uint8_t key[8];
    uint8_t block[8];
    FromHex(c.key, key);
    FromHex(c.plain, block);
    // The same buffer is enciphered and then deciphered, so the second check starts from the first
    // call's output.
    DesEncryptBlocks(block, key, 8);
    EXPECT_EQ(Hex(block, 8), c.cipher) << c.key;
    DesDecryptBlocks(block, key, 8);
    EXPECT_EQ(Hex(block, 8), c.plain) << c.key;
  }
}

TEST(DesTest, OnlyWholeBlocksChange) {
  uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint8_t copy[12];
  std::memcpy(copy, data, sizeof data);
  // Seven bytes hold no whole block, so even the first bytes must stay as they were.
  DesEncryptBlocks(data, key, 7);
  EXPECT_EQ(std::memcmp(data, copy, sizeof data), 0);
  DesEncryptBlocks(data, key, 12);
  EXPECT_NE(std::memcmp(data, copy, 8), 0);
  EXPECT_EQ(std::memcmp(data + 8, copy + 8, 4), 0);
}

}  // namespace
}  // namespace nim::crypto
