// Built with -funsigned-char: the protocol's char still travels signed.
#include <gtest/gtest.h>

#include <cstring>

#include "messaging/protocol/record_coding.h"

namespace nim::vomax {
namespace {

static_assert(static_cast<char>(0xE9) > 0, "this test must be built with an unsigned char");

// 0xE9 is 233 in this build's char but -23 as a signed byte, so its word must be FF FF FF E9;
// widening the plain char would send 00 00 00 E9.
TEST(UnsignedCharBuild, CharTravelsSignExtended) {
  subscriber_login_RQST login{};
  login.relogin = static_cast<char>(0xE9);
  login.extension[0] = static_cast<char>(0xE9);
  std::vector<uint8_t> wire;
  ASSERT_TRUE(EncodeRecord(subscriber_login_RQST_descriptor, &login, &wire));
  ASSERT_EQ(wire.size(), 88u);
  // Each character takes a whole four-byte word on the wire; the two set above are the last word
  // and the one at byte 8.
  EXPECT_EQ(std::vector<uint8_t>(wire.end() - 4, wire.end()), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xE9}));
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 8, wire.begin() + 12), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xE9}));
  subscriber_login_RQST back{};
  ASSERT_TRUE(DecodeRecord(subscriber_login_RQST_descriptor, wire.data(), wire.size(), &back));
  // Compared as bytes, so the check does not depend on the sign of char.
  EXPECT_EQ(static_cast<unsigned char>(back.relogin), 0xE9);
  EXPECT_EQ(static_cast<unsigned char>(back.extension[0]), 0xE9);
}

}  // namespace
}  // namespace nim::vomax
