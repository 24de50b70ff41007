#pragma once
// The codec's tables. Encoder and decoder must use the same values; they are
// computed once, on first use, from the closed forms in codec_tables.cc.
#include "messaging/codec/celp_constants.h"

namespace nim::codec {

struct CodecTables {
  float analysis_window[kFrameSamples];
  // One quantiser per reflection coefficient; only the first 2^bits levels
  // of each are reachable, the rest repeat the last of them.
  float reflection_levels[kOrder][kQuantiserLevels];
  // Three pitch taps per set (lags L-1, L, L+1), stored doubled: the
  // decoder halves them as it takes them.
  float pitch_taps_doubled[kPitchSets][3];
  float shapes[kShapes][kVectorSamples];
  // 20 log10 of each shape's rms, fed back into the gain predictor.
  float shape_log_gain[kShapes];
  // Gain predictor coefficients per gain class (steady, onset).
  float gain_predictor[2][4];
  // Short-term postfilter: numerator and denominator bandwidth factors and
  // the first-order tilt correction.
  float postfilter_numerator;
  float postfilter_denominator;
  float postfilter_tilt;
};

const CodecTables& Tables();

// The index of the level of coefficient `coefficient` nearest to `k`.
int QuantiseReflection(int coefficient, float k);

}  // namespace nim::codec
