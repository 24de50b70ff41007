/*
 * Checks mu-law expansion and compression against two tables read from disk, then checks that a
 * round trip gives each code back and that bit reversal undoes itself. The tests that use a table
 * assert its size first, because a file that fails to open yields an empty map and the loop would
 * then pass without comparing anything.
 */
#include "messaging/codec/g711.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace nim::codec {
namespace {

std::map<int, int> ReadPairs(const std::string& name) {
  std::ifstream in(std::string(VOICE_CODEC_TEST_DATA) + "/" + name);
  std::map<int, int> pairs;
  int key = 0, value = 0;
  while (in >> key >> value) pairs[key] = value;
  return pairs;
}

// The reference tables come from Python's audioop (make_mulaw_reference.py):
// its 16-bit values are the 14-bit ones times 4.
TEST(Mulaw, ExpandsEveryCodeAsTheReference) {
  const auto expand = ReadPairs("mulaw_expand.txt");
  ASSERT_EQ(expand.size(), 256u);
  for (const auto& [code, value16] : expand) {
    EXPECT_EQ(MulawExpand(static_cast<uint8_t>(code)) * 4, value16) << "code " << code;
  }
}

TEST(Mulaw, CompressesEvery14BitValueAndOverRangeAsTheReference) {
  const auto compress = ReadPairs("mulaw_compress.txt");
  ASSERT_EQ(compress.size(), 16384u);
  for (const auto& [value, code] : compress) {
    ASSERT_EQ(MulawCompress(value), code) << "value " << value;
  }
  // The table covers -8192 to 8191, so larger inputs must clamp to the nearer end: 9000 gets the
  // code of 8191.
  for (int over : {8192, 9000, 20000, 1 << 20}) EXPECT_EQ(MulawCompress(over), compress.at(8191)) << over;
  for (int under : {-8193, -9000, -20000, -(1 << 20)}) EXPECT_EQ(MulawCompress(under), compress.at(-8192)) << under;
}

TEST(Mulaw, CompressingAnExpandedCodeGivesItBackExceptNegativeZero) {
  for (int code = 0; code < 256; ++code) {
    const uint8_t back = MulawCompress(MulawExpand(static_cast<uint8_t>(code)));
    // Mu-law has two zeros. 0x7F and 0xFF both expand to 0, and compression picks 0xFF for 0, so
    // 0x7F cannot come back.
    if (code == 0x7F) {
      EXPECT_EQ(back, 0xFF);
    } else {
      EXPECT_EQ(back, code) << "code " << code;
    }
  }
}

TEST(Mulaw, ReversedBitOrderIsItsOwnInverse) {
  EXPECT_EQ(ReverseBits(0x01), 0x80);
  EXPECT_EQ(ReverseBits(0x0F), 0xF0);
  EXPECT_EQ(ReverseBits(0xA5), 0xA5);
  EXPECT_EQ(ReverseBits(0x12), 0x48);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(ReverseBits(ReverseBits(static_cast<uint8_t>(b))), b);
}

}  // namespace
}  // namespace nim::codec
