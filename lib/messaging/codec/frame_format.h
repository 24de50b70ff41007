#pragma once
// One 48-byte frame of the compressed voice stream, packed least-significant
// bit first: per subframe a 6-bit pitch-set index and a 7-bit lag index, the
// ten reflection indices, then 48 six-bit excitation indices.
#include <cstdint>

#include "messaging/codec/celp_constants.h"

namespace nim::codec {

struct CelpFrameFields {
  uint8_t pitch_set[kSubframes];
  uint8_t lag[kSubframes];
  uint8_t reflection[kOrder];
  uint8_t excitation[kVectorsPerFrame];  // bit 0 sign, bits 1-5 shape
};

// Fields wider than their bits are cut to them.
void PackFrame(const CelpFrameFields& fields, uint8_t out[kFrameBytes]);
void UnpackFrame(const uint8_t in[kFrameBytes], CelpFrameFields& fields);

}  // namespace nim::codec
