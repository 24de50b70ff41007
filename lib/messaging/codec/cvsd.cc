/*
 * Converts between samples and a one-bit-per-step stream, three bits to a sample. Both directions
 * move an integrator up or down by a step whose size follows the current run of equal bits. The
 * encoder filters its input before comparing it with the integrator; the decoder filters the
 * integrator's output. They use the same members, which carry over between calls, so Reset belongs
 * between separate streams.
 */
#include "messaging/codec/cvsd.h"

namespace nim::codec {

namespace {

CvsdStepTables BuildTables() {
  // Time constant b and settling level k of the step for run counts 0 to 3;
  // every longer run uses the last pair.
  constexpr double kB[5] = {0.0050937245, 0.0051503913, 0.0055928407, 0.0097580012, 0.046659198};
  constexpr double kK[5] = {0.0409, 0.0944, 0.487, 2.41, 4.46};
  CvsdStepTables t{};
  // The 29 entries cover the encoder's run counts 0 to 28. A long run settles at 4.46 / 80, about
  // 0.056, against about 0.0005 for a run count held at 0.
  for (int r = 0; r < CvsdStepTables::kEntries; ++r) {
    const int i = r < 4 ? r : 4;
    t.a[r] = static_cast<float>(1.0 - kB[i]);
    t.g[r] = static_cast<float>(kB[i] * kK[i] / 80.0);
  }
  return t;
}

}  // namespace

const CvsdStepTables& cvsd_step_tables() {
  static const CvsdStepTables tables = BuildTables();
  return tables;
}

void CvsdCodec::Reset() {
  bit_register_ = 0;
  bits_in_register_ = 0;
  // With a previous bit of 1, a first bit of 1 already counts as a repeat.
  previous_bit_ = 1;
  run_count_ = 0;
  integrator_ = 0.0f;
  step_ = 0.0f;
  increment_ = 0.0f;
  previous_input_ = 0.0f;
  current_input_ = 0.0f;
  slope_ = 0.0f;
  phase_ = 0;
  clips_ = 0;
  for (float& s : filter_) s = 0.0f;
}

void CvsdCodec::cvsd_filter(float& value) {
  float* s = filter_;
  // Three second-order sections; the sums in brackets are rounded to single
  // precision before they are added to the feedback term.
  const float e1 = static_cast<float>(0.006140086 * value - 0.38295138 * s[0] + 0.65574783 * s[1]);
  const float inner2 = static_cast<float>(e1 + 0.5 * s[0] - 0.36651874 * s[1] - 0.46973494 * s[2]);
  const float e2 = static_cast<float>(0.6444588 * s[3] + inner2);
  const float inner3 = static_cast<float>(e2 + 0.5 * s[2] - 0.5307879 * s[3] - 0.26681718 * s[4]);
  const float e3 = static_cast<float>(0.6902748 * s[5] + inner3);
  value = static_cast<float>(2.0 * (e3 + 0.5 * s[4] + 0.46305972 * s[5]));
  // The states move only after the three sums are done, because each section also reads the old
  // state of the next one.
  s[0] = s[1];
  s[1] = 2.0f * e1;
  s[2] = s[3];
  s[3] = 2.0f * e2;
  s[4] = s[5];
  s[5] = 2.0f * e3;
}

int CvsdCodec::cvsd_decode(const uint8_t* bytes, int* count, float* out, int limit) {
  const CvsdStepTables& t = cvsd_step_tables();
  int written = 0;
  int consumed = 0;
  while (consumed < *count) {
    const uint8_t byte = bytes[consumed++];
    for (int bit_index = 0; bit_index < 8; ++bit_index) {
      const int bit = (byte >> bit_index) & 1;
      if (bit == previous_bit_) {
        // Stopping at 4 gives the same step as the encoder's longer counts, since entries 4 to 28
        // are equal.
        if (run_count_ < kDecoderRunLimit) ++run_count_;
      } else {
        run_count_ = 0;
      }
      // The decoder follows the bit before the current one.
      increment_ = previous_bit_ ? step_ : -step_;
      previous_bit_ = bit;
      integrator_ = increment_ + kLeak * integrator_;
      step_ = t.a[run_count_] * step_ + t.g[run_count_];
      if (integrator_ > 1.0f || integrator_ < -1.0f) {
        integrator_ = integrator_ > 1.0f ? 1.0f : -1.0f;
        run_count_ = 0;
        ++clips_;
      }
      // The filter works on a copy, so the integrator itself stays unfiltered.
      float filtered = integrator_;
      cvsd_filter(filtered);
      // Filtering runs on every bit and every third result is kept. The phase survives the call:
      // from a fresh start one byte gives 2 samples with two bits pending, and three bytes give 8.
      if (++phase_ == kBitsPerSample) {
        phase_ = 0;
        out[written++] = filtered;
        if (limit > 0 && written == limit) {
          *count = consumed;
          return written;
        }
      }
    }
  }
  *count = consumed;
  return written;
}

int CvsdCodec::cvsd_encode(const float* samples, int* count, uint8_t* out, int limit) {
  const CvsdStepTables& t = cvsd_step_tables();
  int written = 0;
  int consumed = 0;
  while (consumed < *count) {
    previous_input_ = current_input_;
    current_input_ = samples[consumed++];
    slope_ = (current_input_ - previous_input_) / 3.0f;
    for (int phase = 1; phase <= kBitsPerSample; ++phase) {
      // Inputs are joined by straight lines: going from 0.3 to 0.6 gives 0.4, 0.5 and 0.6. The
      // first sample after Reset is approached from 0.
      float value = previous_input_ + static_cast<float>(phase) * slope_;
      cvsd_filter(value);
      int bit = value > integrator_ ? 1 : 0;
      // The direction is taken before the run limit may turn the bit.
      increment_ = bit ? step_ : -step_;
      if (bit == previous_bit_) {
        if (run_count_ == kRunLimit) {
          // A run may not grow past 29 equal bits: the bit is turned, the
          // integrator still moves the way the comparison said.
          run_count_ = 0;
          ++clips_;
          bit ^= 1;
        } else {
          ++run_count_;
        }
      } else {
        run_count_ = 0;
      }
      previous_bit_ = bit;
      // New bits enter at bit 7 and move down, so after eight the oldest is at bit 0, the order
      // cvsd_decode reads.
      bit_register_ = static_cast<uint16_t>(((bit_register_ >> 1) | (bit << 7)) & 0x7FFF);
      if (++bits_in_register_ == 8) {
        out[written++] = static_cast<uint8_t>(bit_register_ & 0xFF);
        bit_register_ = 0;
        bits_in_register_ = 0;
      }
      integrator_ = kLeak * integrator_ + increment_;
      step_ = t.a[run_count_] * step_ + t.g[run_count_];
      // The check follows the integrator and step updates, so the state includes the last bit
      // written.
      if (limit > 0 && written == limit) {
        *count = consumed;
        return written;
      }
    }
  }
  *count = consumed;
  return written;
}

}  // namespace nim::codec
