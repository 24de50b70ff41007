/*
 * Shapes decoded speech in place and then levels it. ShortTerm filters with coefficients derived
 * from the predictor it is given, and GainControl applies a gain that follows the signal. The
 * filter memories, delay line and gain carry over between calls, so consecutive blocks join
 * without a step until Reset.
 */
#include "messaging/codec/postfilter.h"

#include <cmath>

#include "messaging/codec/codec_tables.h"

namespace nim::codec {

void Postfilter::Reset() {
  gain_ = kResetGain;
  for (float& d : delay_) d = 0.0f;
  for (int i = 0; i < kOrder; ++i) numerator_memory_[i] = denominator_memory_[i] = 0.0f;
  tilt_memory_ = 0.0f;
}

void Postfilter::ShortTerm(const float* a, float* samples, int n) {
  const CodecTables& t = Tables();
  float numerator[kOrder + 1];
  float denominator[kOrder + 1];
  float gn = 1.0f, gd = 1.0f;
  for (int i = 1; i <= kOrder; ++i) {
    gn *= t.postfilter_numerator;
    gd *= t.postfilter_denominator;
    numerator[i] = a[i] * gn;
    denominator[i] = a[i] * gd;
  }
  // The pole-zero section tilts voiced speech toward low frequencies; a first
  // difference scaled by the predictor's first coefficient takes some of that
  // back, so the postfilter does not muffle.
  const float tilt = t.postfilter_tilt * (a[1] < -1.0f ? -1.0f : (a[1] > 1.0f ? 1.0f : a[1]));
  for (int s = 0; s < n; ++s) {
    const float x = samples[s];
    float y = x;
    for (int i = 1; i <= kOrder; ++i) y += numerator[i] * numerator_memory_[i - 1];
    for (int i = 1; i <= kOrder; ++i) y -= denominator[i] * denominator_memory_[i - 1];
    for (int i = kOrder - 1; i > 0; --i) {
      numerator_memory_[i] = numerator_memory_[i - 1];
      denominator_memory_[i] = denominator_memory_[i - 1];
    }
    numerator_memory_[0] = x;
    denominator_memory_[0] = y;
    // The tilt stage works on y, before its own correction, so tilt_memory_ must keep y and not
    // out.
    const float out = y + tilt * tilt_memory_;
    tilt_memory_ = y;
    samples[s] = out;
  }
}

float Postfilter::GainControl(float* samples, int n) {
  float peak = 0.0f;
  for (int s = 0; s < n; ++s) {
    const float x = samples[s];
    const float magnitude = std::fabs(x);
    if (magnitude > peak) peak = magnitude;
    // At the reset gain of 7.0793, magnitudes above about 222 make the gain fall. The gain moves
    // before the delayed sample is scaled, so a peak has had nine gain updates, its own included,
    // by the time it leaves.
    if (magnitude * gain_ > kThreshold) {
      gain_ *= kAttack;
    } else {
      gain_ *= kRelease;
    }
    if (gain_ > kUpperGain) gain_ = kUpperGain;
    if (gain_ < kLowerGain) gain_ = kLowerGain;
    const float late = delay_[0];
    for (int i = 0; i < kDelay - 1; ++i) delay_[i] = delay_[i + 1];
    delay_[kDelay - 1] = x;
    samples[s] = gain_ * late * kOutputScale;
  }
  return kReportScale * peak;
}

}  // namespace nim::codec
