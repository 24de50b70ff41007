#pragma once
// G.711 mu-law on the 14-bit linear scale the codec works in, and the bit
// reversal of the voice cards' byte order (format 5).
#include <cstdint>

namespace nim::codec {

// The largest magnitude mu-law carries; larger inputs are clipped to it.
constexpr int kMulawClip = 8158;

// Expands a mu-law byte to a 14-bit linear value (-8031 to 8031).
int MulawExpand(uint8_t code);

// Compresses a 14-bit linear value; values beyond the clip give the end codes.
uint8_t MulawCompress(int linear);

// The byte with its bit order reversed (bit 0 becomes bit 7).
uint8_t ReverseBits(uint8_t byte);

}  // namespace nim::codec
