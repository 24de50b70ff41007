/*
 * Decodes one 48-byte frame into 192 samples, carrying its state from each frame to the next.
 * DecodeFrame unpacks the indices, then for each of 4 subframes sets pitch and filter, and for
 * each of 12 vectors predicts a gain, builds 4 excitation samples and runs them through the
 * synthesis filter. The gain comes from the levels of earlier vectors rather than from the stream,
 * so a skipped or repeated frame disturbs those after it. Call celp_reset before a new stream, and
 * keep the steps in the order DecodeFrame uses.
 */
#include "messaging/codec/celp_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "messaging/codec/codec_tables.h"
#include "messaging/codec/lpc.h"

namespace nim::codec {

namespace {
// Past excitation is held within this bound, so that a damaged stream whose
// pitch taps feed back more than they damp cannot grow without limit.
constexpr float kExcitationLimit = 65536.0f;
}  // namespace

void CelpDecoder::celp_reset() {
  std::memset(&fields_, 0, sizeof fields_);
  for (int i = 0; i <= kOrder; ++i) previous_k_[i] = current_k_[i] = subframe_a_[i] = 0.0f;
  // With the other coefficients at 0, this makes the synthesis filter pass its input through
  // unchanged.
  subframe_a_[0] = 1.0f;
  lag_ = kMinLag;
  taps_[0] = taps_[1] = taps_[2] = 0.0f;
  sign_ = 1;
  shape_ = 0;
  gain_class_ = 0;
  gain_db_ = kGainMinDb;
  gain_ = std::pow(10.0f, gain_db_ / 20.0f);
  // A stream starts at the lowest gain and rises with its first loud
  // vectors, so that leading silence is decoded as silence.
  for (float& g : log_gain_memory_) g = -kGainOffsetDb;
  for (float& v : vector_) v = 0.0f;
  for (float& p : pitch_memory_) p = 0.0f;
  for (float& m : synthesis_memory_) m = 0.0f;
  postfilter_.Reset();
}

void CelpDecoder::celp_unpack_frame(const uint8_t frame[kFrameBytes]) {
  UnpackFrame(frame, fields_);
}

bool CelpDecoder::celp_decode_parameters(int kind, int number) {
  const CodecTables& t = Tables();
  switch (kind) {
    case kDecodeFilter:
      // Each call moves the current set to the previous one, so it must run exactly once per
      // frame; a second call would leave nothing to interpolate between.
      for (int i = 0; i <= kOrder; ++i) previous_k_[i] = current_k_[i];
      for (int c = 0; c < kOrder; ++c) {
        current_k_[c + 1] = t.reflection_levels[c][fields_.reflection[c] & (kQuantiserLevels - 1)];
      }
      return true;
    case kDecodePitch:
      if (number < 0 || number >= kSubframes) return false;
      // The 7-bit index gives lags from 20 to 147. The masks here and in the other cases keep
      // every index within its table, whatever the stream holds.
      lag_ = kMinLag + (fields_.lag[number] & 0x7F);
      for (int j = 0; j < 3; ++j) taps_[j] = 0.5f * t.pitch_taps_doubled[fields_.pitch_set[number] & 0x3F][j];
      return true;
    case kDecodeVector:
      if (number < 0 || number >= kVectorsPerFrame) return false;
      // Bit 0 is the sign and bits 1 to 5 are the shape: the value 43 (binary 101011) gives sign
      // -1 and shape 21.
      sign_ = (fields_.excitation[number] & 1) ? -1 : 1;
      shape_ = (fields_.excitation[number] >> 1) & 0x1F;
      return true;
    default:
      return false;
  }
}

void CelpDecoder::celp_interpolate_filter(int subframe) {
  // The weights are 0.25, 0.5, 0.75 and 1, so the last subframe uses the new set alone. Mixing
  // reflection coefficients keeps each one within -1 to 1 if both sets are, which keeps the filter
  // stable; mixing direct coefficients would not ensure that.
  const float w = static_cast<float>(subframe + 1) / kSubframes;
  float k[kOrder + 1];
  k[0] = 0.0f;
  for (int i = 1; i <= kOrder; ++i) k[i] = (1.0f - w) * previous_k_[i] + w * current_k_[i];
  ReflectionToDirect(k, kOrder, subframe_a_);
}

void CelpDecoder::celp_update_gain(bool reestimate_class) {
  const CodecTables& t = Tables();
  if (reestimate_class) {
    // An onset (the newest level well above the older ones) follows the
    // newest level more closely.
    const float older = (log_gain_memory_[1] + log_gain_memory_[2] + log_gain_memory_[3]) / 3.0f;
    // Levels of 10, 0, 1 and 2, newest first, give an older mean of 1 and a rise of 9, so class 1
    // is chosen. The class then holds until the next re-estimate.
    gain_class_ = log_gain_memory_[0] - older > 6.0f ? 1 : 0;
  }
  float predicted = 0.0f;
  for (int i = 0; i < 4; ++i) predicted += t.gain_predictor[gain_class_][i] * log_gain_memory_[i];
  // The memory holds levels relative to the 32 dB offset, which is added back here. The limits of
  // 0 and 60 dB keep the gain between 1 and 1000.
  gain_db_ = std::clamp(predicted + kGainOffsetDb, kGainMinDb, kGainMaxDb);
  gain_ = std::pow(10.0f, gain_db_ / 20.0f);
}

void CelpDecoder::celp_build_vector() {
  const CodecTables& t = Tables();
  for (int n = 0; n < kVectorSamples; ++n) vector_[n] = static_cast<float>(sign_) * gain_ * t.shapes[shape_][n];
  for (int i = 3; i > 0; --i) log_gain_memory_[i] = log_gain_memory_[i - 1];
  // Stores the level of the vector just built, so celp_update_gain must run before this method and
  // sees only earlier vectors. At 40 dB the entry is 8 plus the shape's own level.
  log_gain_memory_[0] = gain_db_ - kGainOffsetDb + t.shape_log_gain[shape_];
}

void CelpDecoder::PitchContribution(float out[kVectorSamples]) const {
  for (int n = 0; n < kVectorSamples; ++n) {
    float sum = 0.0f;
    for (int j = 0; j < 3; ++j) {
      // The three taps sit at lag - 1, lag and lag + 1. The shortest delay, 19, exceeds the 4
      // samples of a vector, so only stored excitation is read; the longest, 148, sets the least
      // size of the memory.
      const int delay = lag_ - 1 + j;
      sum += taps_[j] * pitch_memory_[kPitchMemory + n - delay];
    }
    out[n] = sum;
  }
}

void CelpDecoder::celp_synthesise(float* out, int vector) {
  float pitch[kVectorSamples];
  PitchContribution(pitch);
  float excitation[kVectorSamples];
  for (int n = 0; n < kVectorSamples; ++n) {
    excitation[n] = std::clamp(vector_[n] + pitch[n], -kExcitationLimit, kExcitationLimit);
  }
  // Drops the oldest 4 samples and appends the new excitation at the end. The bounded excitation
  // is stored, not the filter's output, because the pitch prediction feeds on it.
  std::memmove(pitch_memory_, pitch_memory_ + kVectorSamples, (kPitchMemory - kVectorSamples) * sizeof(float));
  std::memcpy(pitch_memory_ + kPitchMemory - kVectorSamples, excitation, sizeof excitation);
  for (int n = 0; n < kVectorSamples; ++n) {
    float y = excitation[n];
    // All-pole filter: earlier outputs, newest at index 0, are weighted and subtracted. The memory
    // may be shifted only after this sum.
    for (int i = 1; i <= kOrder; ++i) y -= subframe_a_[i] * synthesis_memory_[i - 1];
    for (int i = kOrder - 1; i > 0; --i) synthesis_memory_[i] = synthesis_memory_[i - 1];
    synthesis_memory_[0] = y;
    out[n] = y;
  }
}

float CelpDecoder::DecodeFrame(const uint8_t frame[kFrameBytes], float out[kFrameSamples]) {
  celp_unpack_frame(frame);
  celp_decode_parameters(kDecodeFilter, 0);
  for (int s = 0; s < kSubframes; ++s) {
    celp_decode_parameters(kDecodePitch, s);
    celp_interpolate_filter(s);
    float* sub = out + s * kSubframeSamples;
    for (int v = 0; v < kVectorsPerSubframe; ++v) {
      celp_decode_parameters(kDecodeVector, s * kVectorsPerSubframe + v);
      // Only the first vector of a subframe chooses the gain class again; the other 11 keep it.
      celp_update_gain(v == 0);
      celp_build_vector();
      celp_synthesise(sub + v * kVectorSamples, v);
    }
    // Runs before the next subframe overwrites subframe_a_. The synthesis memory keeps its own
    // copy of the output, so filtering this buffer does not feed back into decoding.
    postfilter_.ShortTerm(subframe_a_, sub, kSubframeSamples);
  }
  // Applied once over the whole frame, after all four subframes have been filtered.
  return postfilter_.GainControl(out, kFrameSamples);
}

}  // namespace nim::codec
