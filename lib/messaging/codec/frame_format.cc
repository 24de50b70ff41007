/*
 * Packs the frame's indices into 48 bytes and takes them out again. A writer and a reader each
 * keep a running bit position, so PackFrame and UnpackFrame must name the same fields, widths and
 * order.
 */
#include "messaging/codec/frame_format.h"

#include <cstring>

namespace nim::codec {

namespace {

class BitWriter {
 public:
  // Put can only set bits, so the buffer has to start at zero.
  explicit BitWriter(uint8_t* out) : out_(out) { std::memset(out_, 0, kFrameBytes); }
  // Fields may cross bytes: after the first 6-bit pitch set, two lag bits fill byte 0 and five
  // start byte 1. Pitch and excitation take 340 of the 384 bits, leaving at most 44 for the
  // reflection indices.
  void Put(unsigned value, int bits) {
    for (int b = 0; b < bits; ++b, ++position_) {
      if (value & (1u << b)) out_[position_ / 8] |= static_cast<uint8_t>(1u << (position_ % 8));
    }
  }

 private:
  uint8_t* out_;
  int position_ = 0;
};

class BitReader {
 public:
  explicit BitReader(const uint8_t* in) : in_(in) {}
  uint8_t Take(int bits) {
    unsigned value = 0;
    for (int b = 0; b < bits; ++b, ++position_) {
      if (in_[position_ / 8] & (1u << (position_ % 8))) value |= 1u << b;
    }
    return static_cast<uint8_t>(value);
  }

 private:
  const uint8_t* in_;
  int position_ = 0;
};

}  // namespace

void PackFrame(const CelpFrameFields& fields, uint8_t out[kFrameBytes]) {
  BitWriter writer(out);
  for (int s = 0; s < kSubframes; ++s) {
    writer.Put(fields.pitch_set[s], 6);
    writer.Put(fields.lag[s], 7);
  }
  for (int c = 0; c < kOrder; ++c) writer.Put(fields.reflection[c], kReflectionBits[c]);
  for (int v = 0; v < kVectorsPerFrame; ++v) writer.Put(fields.excitation[v], 6);
}

void UnpackFrame(const uint8_t in[kFrameBytes], CelpFrameFields& fields) {
  BitReader reader(in);
  for (int s = 0; s < kSubframes; ++s) {
    fields.pitch_set[s] = reader.Take(6);
    fields.lag[s] = reader.Take(7);
  }
  for (int c = 0; c < kOrder; ++c) fields.reflection[c] = reader.Take(kReflectionBits[c]);
  for (int v = 0; v < kVectorsPerFrame; ++v) fields.excitation[v] = reader.Take(6);
}

}  // namespace nim::codec
