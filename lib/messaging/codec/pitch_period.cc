/*
 * Finds the lag at which a signal correlates best with itself, and cross-fades linearly between
 * stretches of it that lie whole lags apart.
 */
#include "messaging/codec/pitch_period.h"

namespace nim::codec {

int PitchPeriod(const float* signal) {
  float best = -1e30f;
  int lag = kPitchSearchMinLag;
  for (int candidate = kPitchSearchMinLag; candidate <= kPitchSearchMaxLag; ++candidate) {
    long double sum = 0.0L;
    for (int n = 0; n < kPitchSearchSpan; ++n) {
      sum += static_cast<long double>(signal[n - candidate]) * signal[n];
    }
    // Digital silence makes all sums 0, so each candidate ties with the last and the result is
    // 150.
    if (sum >= best) {
      best = static_cast<float>(sum);
      lag = candidate;
    }
  }
  return lag;
}

void SpliceTowardCurrent(const float* source, float* destination, int lag, int count) {
  if (count <= 0) return;
  // One sample has no fade: w stays at its start.
  const float step = count > 1 ? 1.0f / static_cast<float>(count - 1) : 0.0f;
  float w = 0.0f;
  for (int i = 0; i < count; ++i) {
    // With a count of 5 the weights are 0, 0.25, 0.5, 0.75 and 1: the first sample is purely the
    // older period, the last purely the current.
    destination[i] = source[i - lag] + w * (source[i] - source[i - lag]);
    w += step;
  }
}

void SpliceTowardOlderPeriod(const float* source, float* destination, int lag, int count) {
  if (count <= 0) return;
  const float step = count > 1 ? 1.0f / static_cast<float>(count - 1) : 0.0f;
  float w = 1.0f;
  for (int i = 0; i < count; ++i) {
    destination[i] = source[i - 2 * lag] + w * (source[i - lag] - source[i - 2 * lag]);
    w -= step;
  }
}

}  // namespace nim::codec
