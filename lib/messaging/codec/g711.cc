#include "messaging/codec/g711.h"

namespace nim::codec {

namespace {
// The bias of the 14-bit scale (0x84 on the 16-bit scale, divided by 4).
constexpr int kBias = 33;
}  // namespace

int MulawExpand(uint8_t code) {
  const int u = static_cast<uint8_t>(~code);
  // Worked on the 16-bit scale, where every value is a multiple of 4.
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  const int value16 = (u & 0x80) ? (0x84 - t) : (t - 0x84);
  return value16 / 4;
}

uint8_t MulawCompress(int linear) {
  int mask = 0xFF;
  if (linear < 0) {
    linear = -linear;
    mask = 0x7F;
  }
  if (linear > kMulawClip) linear = kMulawClip;
  linear += kBias;
  int segment = 0;
  while (segment < 8 && linear > (0x40 << segment) - 1) ++segment;
  if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  const int code = (segment << 4) | ((linear >> (segment + 1)) & 0x0F);
  return static_cast<uint8_t>(code ^ mask);
}

uint8_t ReverseBits(uint8_t byte) {
  uint8_t out = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (byte & (1u << bit)) out |= static_cast<uint8_t>(0x80u >> bit);
  }
  return out;
}

}  // namespace nim::codec
