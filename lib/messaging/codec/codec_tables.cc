/*
 * Computes the constants shared by encoder and decoder and finds the nearest reflection level.
 * Tables runs Build on its first call and then returns the same read-only set. QuantiseReflection
 * searches the levels Build laid out, so a change to their formula changes the meaning of the
 * transmitted indices.
 */
#include "messaging/codec/codec_tables.h"

#include <cmath>

namespace nim::codec {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Largest magnitude each reflection quantiser reaches: low-order coefficients
// of speech come close to 1, higher ones stay smaller.
constexpr double kReflectionReach[kOrder] = {0.99, 0.97, 0.94, 0.92, 0.88,
                                             0.86, 0.84, 0.82, 0.78, 0.74};

// Eight four-sample patterns of unit rms; each comes in four sizes 6 dB apart,
// which lets the backward-adaptive gain rise and fall.
constexpr float kPatterns[8][4] = {
    {2.0f, 0.0f, 0.0f, 0.0f},   {0.0f, 2.0f, 0.0f, 0.0f},   {0.0f, 0.0f, 2.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 2.0f},   {1.0f, 1.0f, 1.0f, 1.0f},   {1.0f, -1.0f, 1.0f, -1.0f},
    {1.414f, 1.414f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.414f, 1.414f},
};
constexpr float kSizes[4] = {0.35f, 0.7f, 1.4f, 2.8f};

CodecTables Build() {
  CodecTables t{};
  for (int n = 0; n < kFrameSamples; ++n) {
    // A Hamming window: 0.08 at both ends, rising to almost 1 in the middle.
    t.analysis_window[n] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * kPi * n / (kFrameSamples - 1)));
  }
  for (int c = 0; c < kOrder; ++c) {
    const int levels = 1 << kReflectionBits[c];
    // Levels are evenly spaced in angle and mapped back by the sine, which packs them closer
    // together towards the ends, where the filter is most sensitive. The half step centres each
    // level in its cell: four levels would lie at -3/4, -1/4, 1/4 and 3/4 of the reach angle.
    const double reach = std::asin(kReflectionReach[c]);
    for (int m = 0; m < kQuantiserLevels; ++m) {
      const int level = m < levels ? m : levels - 1;
      const double angle = -reach + (level + 0.5) * 2.0 * reach / levels;
      t.reflection_levels[c][m] = static_cast<float>(std::sin(angle));
    }
  }
  // Sixteen centre taps from 0 to 1.2, each with four side-tap patterns.
  for (int s = 0; s < kPitchSets; ++s) {
    // Set 61 has centre step 15, or 1.2, and pattern 1, so both sides are 0.18 and the stored row
    // is 0.36, 2.4, 0.36.
    const float centre = 0.08f * static_cast<float>(s / 4);
    float before = 0.0f, after = 0.0f;
    switch (s % 4) {
      case 1: before = after = 0.15f * centre; break;
      case 2: before = 0.25f * centre; break;
      case 3: after = 0.25f * centre; break;
      default: break;
    }
    t.pitch_taps_doubled[s][0] = 2.0f * before;
    t.pitch_taps_doubled[s][1] = 2.0f * centre;
    t.pitch_taps_doubled[s][2] = 2.0f * after;
  }
  for (int i = 0; i < kShapes; ++i) {
    // Shape 19 is pattern 3 at size 2, a single pulse of 2.8 in the last sample. Its log gain,
    // about 2.9 dB, depends on the size alone because the patterns have unit rms.
    const int size = i / 8;
    for (int n = 0; n < kVectorSamples; ++n) t.shapes[i][n] = kPatterns[i % 8][n] * kSizes[size];
    t.shape_log_gain[i] = static_cast<float>(20.0 * std::log10(kSizes[size]));
  }
  // Both rows sum to 0.98, so four equal past values are predicted slightly smaller and old gains
  // fade.
  const float steady[4] = {0.55f, 0.25f, 0.12f, 0.06f};
  const float onset[4] = {0.80f, 0.12f, 0.04f, 0.02f};
  for (int i = 0; i < 4; ++i) {
    t.gain_predictor[0][i] = steady[i];
    t.gain_predictor[1][i] = onset[i];
  }
  t.postfilter_numerator = 0.55f;
  t.postfilter_denominator = 0.7f;
  t.postfilter_tilt = 0.2f;
  return t;
}

}  // namespace

const CodecTables& Tables() {
  static const CodecTables tables = Build();
  return tables;
}

int QuantiseReflection(int coefficient, float k) {
  const CodecTables& t = Tables();
  const int levels = 1 << kReflectionBits[coefficient];
  int best = 0;
  float best_distance = std::fabs(k - t.reflection_levels[coefficient][0]);
  // The search stops at 2^bits levels so that the index fits its field in the frame. Ties keep the
  // lower index, and values beyond the outer levels get the end index.
  for (int m = 1; m < levels; ++m) {
    const float distance = std::fabs(k - t.reflection_levels[coefficient][m]);
    if (distance < best_distance) {
      best_distance = distance;
      best = m;
    }
  }
  return best;
}

}  // namespace nim::codec
