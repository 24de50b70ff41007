#pragma once
// The decoder of the compressed voice stream, as the steps the stream parser
// calls: unpack a frame, decode its parameters by kind, and per subframe and
// vector interpolate the filter, update the gain, build the excitation vector
// and synthesise it. All state lives in the object, so two conversions never
// share it.
#include <cstdint>

#include "messaging/codec/celp_constants.h"
#include "messaging/codec/frame_format.h"
#include "messaging/codec/postfilter.h"

namespace nim::codec {

// The kinds of celp_decode_parameters.
enum DecodeKind { kDecodeFilter = 1, kDecodePitch = 2, kDecodeVector = 3 };

class CelpDecoder {
 public:
  // Enough past excitation for the longest lag and its later tap.
  static constexpr int kPitchMemory = kMaxLag + 1 + kVectorSamples;

  CelpDecoder() { celp_reset(); }

  // Back to the start state: filter memories, parameters, gain memory, gain
  // class and the postfilter cleared.
  void celp_reset();

  // Reads a 48-byte frame into the parameter set.
  void celp_unpack_frame(const uint8_t frame[kFrameBytes]);

  // Kind 1: the ten reflection indices become this frame's coefficients
  // (number unused). Kind 2: lag and halved taps of subframe `number`.
  // Kind 3: sign and shape of vector `number` (0-47). False for any other
  // kind or a number out of range; nothing changes then.
  bool celp_decode_parameters(int kind, int number);

  // The synthesis filter of subframe s, weighted (s + 1) / 4 toward this frame.
  void celp_interpolate_filter(int subframe);

  // Sets the next vector's gain from the gain memory; with the flag set it
  // first re-estimates the gain class.
  void celp_update_gain(bool reestimate_class);

  // The excitation vector: sign x gain x shape; feeds the gain memory.
  void celp_build_vector();

  // Adds the pitch contribution to the vector, keeps the sum as past
  // excitation, filters it and writes 4 samples at `out`.
  void celp_synthesise(float* out, int vector);

  // The whole frame in the order the stream parser calls the steps, then the
  // postfilter: 192 samples. Returns the postfilter's level report.
  float DecodeFrame(const uint8_t frame[kFrameBytes], float out[kFrameSamples]);

  // What the encoder reads to mirror the decoder exactly.
  CelpFrameFields& fields() { return fields_; }
  const float* subframe_filter() const { return subframe_a_; }
  const float* synthesis_memory() const { return synthesis_memory_; }
  float gain() const { return gain_; }
  float gain_db() const { return gain_db_; }
  // The pitch contribution the next vector would get.
  void PitchContribution(float out[kVectorSamples]) const;
  // Past excitation: kPitchMemory samples, the newest last.
  const float* pitch_memory() const { return pitch_memory_; }
  int lag() const { return lag_; }
  const float* taps() const { return taps_; }
  const float* current_reflection() const { return current_k_; }

 private:
  CelpFrameFields fields_;
  float previous_k_[kOrder + 1];
  float current_k_[kOrder + 1];
  float subframe_a_[kOrder + 1];
  int lag_;
  float taps_[3];
  int sign_;
  int shape_;
  int gain_class_;
  float gain_db_;
  float gain_;
  float log_gain_memory_[4];  // newest first, offset removed
  float vector_[kVectorSamples];
  float pitch_memory_[kPitchMemory];
  float synthesis_memory_[kOrder];  // newest first
  Postfilter postfilter_;
};

}  // namespace nim::codec
