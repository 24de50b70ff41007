#pragma once
// The sample formats the codec reads and writes: the encoder's input
// adaptation (one block of a source format into 192 samples at 8000 Hz) and
// the decoder's output writers (one 192-sample frame into a target format).
#include <cstddef>
#include <cstdint>

#include "messaging/codec/celp_constants.h"
#include "messaging/codec/resampler.h"

namespace nim::codec {

// Voice format numbers.
enum VoiceFormat {
  kFormatStream = 1,
  kFormatPcm8At11025 = 2,
  kFormatPcm16At11025 = 3,
  kFormatMulaw = 4,
  kFormatMulawReversed = 5,
  kFormatPcm8At8000 = 13,
  kFormatPcm16At8000 = 14,
  kFormatAu = 15,
  kFormatVoiceBlocks = 20,
  kFormatCvsd = 21,
};

// Bytes of one 24 ms input block of a source format; 0 when the encoder
// takes no input in that format.
size_t InputBlockBytes(int format);

// Bytes one 192-sample frame takes in a target format; 0 when the decoder
// writes no such format.
size_t OutputFrameBytes(int format);

// From then on the decoder's mu-law writers multiply by `scale` instead of
// 1.0. Process-wide, read atomically by every conversion. Returns `scale`.
// The trace build has neither the scale nor this function.
#ifndef FENLIB_XML_TRACE
extern "C" float set_mulaw_scale(float scale);
float MulawScale();
#endif

// One conversion's input side: keeps the rate converter's memory.
class InputAdapter {
 public:
  void Reset() { downsampler_.Reset(); }
  // Converts one block of InputBlockBytes(format) bytes; a block that yields
  // fewer than 192 samples is padded with zeros. False for a format without
  // an input conversion.
  bool Adapt(int format, const uint8_t* block, float out[kFrameSamples]);

 private:
  Downsampler11To8 downsampler_;
};

// One conversion's output side: keeps the rate converter's memory.
class OutputWriter {
 public:
  void Reset() { upsampler_.Reset(); }
  // Writes the frame in the format; returns the bytes written, 0 for a
  // format without a writer. The mu-law writers leave their scaled samples
  // in `frame`.
  size_t Write(int format, float frame[kFrameSamples], uint8_t* out);

 private:
  Upsampler8To11 upsampler_;
};

}  // namespace nim::codec
