/*
 * Checks the encoding of a VLK key and the seven-digit answer computed from it for a challenge.
 * EncodeVlkKey fills 16 enciphered bytes; one test deciphers them with the fixed key to see the
 * text inside, the other passes them to ChallengeResponse as they are.
 */
#include "login/challenge_response.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/des.h"

namespace nim::pbx {
namespace {

using crypto::DesDecryptBlocks;
using crypto::DesEncryptBlocks;


TEST(ChallengeResponseTest, VlkKeysEncodeAndDecipher) {
  uint8_t enciphered[16];
  EXPECT_EQ(EncodeVlkKey("00000000000000000000", enciphered), 0);
  DesDecryptBlocks(enciphered, VlkFixedKey(), 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(enciphered), 16), std::string("000000000000000\0", 16));

  // Each group of four octal digits becomes three hex digits: 1777 gives 3ff and 0123 gives 053.
  // Five groups make 15 characters, and a zero byte fills the 16th.
  EncodeVlkKey("17770123", enciphered);  // short: the missing groups count 0
  DesDecryptBlocks(enciphered, VlkFixedKey(), 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(enciphered)), "3ff053000000000");
}

TEST(ChallengeResponseTest, ChallengesAreDigitsAndResponsesSevenDigits) {
  uint8_t key[16];
  EncodeVlkKey("12345670123456701234", key);
  uint8_t before[16];
  std::memcpy(before, key, 16);
  char response[9];
  EXPECT_EQ(ChallengeResponse(key, "123456", response), kChallengeRejected);
  EXPECT_EQ(ChallengeResponse(key, "12345a7", response), kChallengeRejected);
  ASSERT_EQ(ChallengeResponse(key, "1234567", response), 0);
  const std::string seven = response;
  // Only the first seven digits count, so nine digits give the same answer as 1234567.
  ASSERT_EQ(ChallengeResponse(key, "123456789", response), 0);
  EXPECT_EQ(std::string(response), seven);
  EXPECT_EQ(std::memcmp(key, before, 16), 0);  // the key stays enciphered

  // The fixed seed repeats the same challenges on each run. Counting the answers that differ from
  // the first catches a function that ignores its challenge.
  std::mt19937 random(42);
  int differing = 0;
  for (int i = 0; i < 10000; ++i) {
    char challenge[8];
    for (int j = 0; j < 7; ++j) challenge[j] = static_cast<char>('0' + random() % 10);
    challenge[7] = '\0';
    ASSERT_EQ(ChallengeResponse(key, challenge, response), 0);
    ASSERT_EQ(std::strlen(response), 7u) << challenge;
    for (int j = 0; j < 7; ++j) ASSERT_TRUE(response[j] >= '0' && response[j] <= '9') << challenge;
    differing += seven != response;
  }
  EXPECT_GT(differing, 9000);
}

}  // namespace
}  // namespace nim::pbx
