#pragma once
// Polyphase rate conversion between 11025 and 8000 samples per second. Each
// converter keeps the last 15 input samples, so blocks join without a seam.
#include <cstddef>

namespace nim::codec {

// 11 input samples become 8: a 128-tap low-pass filter in 8 phases of 16.
class Downsampler11To8 {
 public:
  static constexpr int kPhases = 8;
  static constexpr int kStep = 11;
  static constexpr int kTapsPerPhase = 16;
  static constexpr int kTaps = kPhases * kTapsPerPhase;

  Downsampler11To8() { Reset(); }
  void Reset();
  // `in` holds a multiple of 11 samples; writes count * 8 / 11 samples.
  size_t Process(const float* in, size_t count, float* out);

  // The filter, designed once: taps[j] for j = 0..127.
  static const float* Taps();

 private:
  float history_[kTapsPerPhase - 1];
};

// 8 input samples become 11: a 176-tap low-pass filter in 11 phases of 16.
class Upsampler8To11 {
 public:
  static constexpr int kPhases = 11;
  static constexpr int kStep = 8;
  static constexpr int kTapsPerPhase = 16;
  static constexpr int kTaps = kPhases * kTapsPerPhase;

  Upsampler8To11() { Reset(); }
  void Reset();
  // `in` holds a multiple of 8 samples; writes count * 11 / 8 samples.
  size_t Process(const float* in, size_t count, float* out);

  static const float* Taps();

 private:
  float history_[kTapsPerPhase - 1];
};

}  // namespace nim::codec
