/*
 * Checks des_block against known answers and against OpenSSL, then the key derivation and the
 * field functions that encrypt data in place. The later tests build their expected bytes with
 * des_block itself, so their results mean something only while the first two tests pass.
 */
#include "messaging/des.h"

#include <gtest/gtest.h>
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstring>
#include <random>
#include <string>

namespace nim::fennor {
namespace {

// Takes two digits to a byte, so "1334..." starts with 0x13, 0x34. `hex` must hold 16 digits, as
// its length is not checked.
void FromHex(const char* hex, uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
}

TEST(Des, KnownAnswersOfTheStandard) {
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      // Variable plaintext under key 01..01.
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
      {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
      {"0101010101010101", "1000000000000000", "4BD388FF6CD81D4F"},
      {"0101010101010101", "0800000000000000", "20B9E767B2FB1456"},
      {"0101010101010101", "0400000000000000", "55579380D77138EF"},
      {"0101010101010101", "0200000000000000", "6CC5DEFAAF04512F"},
      {"0101010101010101", "0100000000000000", "0D9F279BA5D87260"},
      // Variable key on a zero block.
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
      {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
      {"2001010101010101", "0000000000000000", "7AD16FFB79C45926"},
      {"1001010101010101", "0000000000000000", "D3746294CA6A6CF3"},
  };
  for (const auto& c : cases) {
    uint8_t key[8], block[8], expected[8], plain[8];
    FromHex(c.key, key);
    FromHex(c.plain, plain);
    FromHex(c.cipher, expected);
    std::memcpy(block, plain, 8);
    des_block(key, block, DesDirection::kEncrypt);
    EXPECT_EQ(std::memcmp(block, expected, 8), 0) << c.key << " " << c.plain;
    // Decrypts in place what was just encrypted. Key 01..01 is a weak DES key, under which
    // encrypting and decrypting are the same, so the rows with other keys are the ones that prove
    // the reversed order of the round keys.
    des_block(key, block, DesDirection::kDecrypt);
    EXPECT_EQ(std::memcmp(block, plain, 8), 0) << c.key << " " << c.plain;
  }
}

TEST(Des, AgreesWithOpenSslOnRandomKeysAndBlocks) {
  // The fixed seed gives the same pairs in each run, so a reported pair number can be reproduced.
  std::mt19937_64 random(17);
  for (int i = 0; i < 10000; ++i) {
    uint8_t key[8], block[8], ours[8];
    for (int b = 0; b < 8; ++b) {
      key[b] = static_cast<uint8_t>(random());
      block[b] = static_cast<uint8_t>(random());
    }
    std::memcpy(ours, block, 8);
    des_block(key, ours, DesDirection::kEncrypt);
    DES_cblock k, in, out;
    std::memcpy(k, key, 8);
    std::memcpy(in, block, 8);
    DES_key_schedule schedule;
    // Random bytes seldom have the odd parity that the checking variant demands, and DES ignores
    // the parity bits anyway.
    DES_set_key_unchecked(&k, &schedule);
    DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
    ASSERT_EQ(std::memcmp(ours, out, 8), 0) << "pair " << i;
  }
}

TEST(Des, DerivationIsTwoEncryptionsUnderTheFixedKey) {
  const uint8_t input[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  uint8_t derived[8];
  des_derive_key(input, 8, derived);
  uint8_t twice[8];
  std::memcpy(twice, input, 8);
  des_block(kFixedKey, twice, DesDirection::kEncrypt);
  des_block(kFixedKey, twice, DesDirection::kEncrypt);
  EXPECT_EQ(std::memcmp(derived, twice, 8), 0);
  // The fixed key is seven lowercase letters and a zero byte.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(kFixedKey[i] >= 'a' && kFixedKey[i] <= 'z');
  EXPECT_EQ(kFixedKey[7], 0);
}

TEST(Des, FieldsOfEveryLengthRoundTrip) {
  const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // These lengths cover fields shorter than a block, whole multiples of 8 and, after full blocks,
  // each tail of 1 to 7 bytes.
  for (size_t length = 1; length <= 40; ++length) {
    std::string original;
    for (size_t i = 0; i < length; ++i) original.push_back(static_cast<char>('a' + i % 26));
    std::string field = original;
    des_encrypt_field(reinterpret_cast<uint8_t*>(field.data()), length, key);
    EXPECT_NE(field, original) << length;
    des_decrypt_field(reinterpret_cast<uint8_t*>(field.data()), length, key);
    EXPECT_EQ(field, original) << length;
  }
}

TEST(Des, ElevenBytesAreOneBlockAndAThreeByteKeystreamTail) {
  const uint8_t key[8] = {0x0E, 0x32, 0x92, 0x32, 0xEA, 0x6D, 0x0D, 0x73};
  uint8_t field[11] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd', '1', '2', '3'};
  uint8_t expected[11];
  std::memcpy(expected, field, 11);
  des_block(key, expected, DesDirection::kEncrypt);
  uint8_t stream[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  des_block(key, stream, DesDirection::kEncrypt);
  // The tail, bytes 8 to 10, is XORed with the first three bytes of the encrypted block 0..7. It
  // must be taken from `field` before the call below overwrites it.
  for (int i = 0; i < 3; ++i) expected[8 + i] = static_cast<uint8_t>(field[8 + i] ^ stream[i]);
  des_encrypt_field(field, 11, key);
  EXPECT_EQ(std::memcmp(field, expected, 11), 0);
}

}  // namespace
}  // namespace nim::fennor
