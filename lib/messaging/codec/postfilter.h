#pragma once
// The decoder's adaptive postfilter: a short-term pole-zero filter over each
// subframe's predictor, then a level control over the frame.
#include "messaging/codec/celp_constants.h"

namespace nim::codec {

class Postfilter {
 public:
  static constexpr float kResetGain = 7.0793f;
  static constexpr float kUpperGain = 7.0793f;
  static constexpr float kLowerGain = 0.0070793f;
  static constexpr float kThreshold = 1572.0f;
  static constexpr float kAttack = 0.9f;
  static constexpr float kRelease = 1.000183f;
  static constexpr float kOutputScale = 0.7079f;
  static constexpr float kReportScale = 0.631f;
  static constexpr int kDelay = 8;

  Postfilter() { Reset(); }

  // Gain back to 7.0793, the delay line and filter memories cleared.
  void Reset();

  // The short-term postfilter A(z/0.55)/A(z/0.7) with a tilt correction, in
  // place, with the predictor a[0..10] of the subframe.
  void ShortTerm(const float* a, float* samples, int n);

  // The level control, in place: each sample leaves 8 samples late, times
  // the gain and 0.7079; the gain falls by 0.9 while sample x gain exceeds
  // 1572 and rises by 1.000183 otherwise, within its limits. Returns 0.631
  // times the largest input magnitude.
  float GainControl(float* samples, int n);

  float gain() const { return gain_; }

 private:
  float gain_;
  float delay_[kDelay];
  float numerator_memory_[kOrder];
  float denominator_memory_[kOrder];
  float tilt_memory_;
};

}  // namespace nim::codec
