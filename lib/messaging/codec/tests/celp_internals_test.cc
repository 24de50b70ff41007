/*
 * Checks the building blocks of the CELP codec against results that can be worked out
 * independently. The predictor tests compare the recursion with a direct matrix solve and with a
 * process of known coefficients. The table, encoder and decoder tests look at limits: reflection
 * coefficients below 1 in magnitude, gain between 0 and 60 dB, and refused parameter numbers. The
 * postfilter test follows one object through a fixed sequence of inputs, so its steps depend on
 * the gain and delay left by the earlier ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "messaging/codec/celp_decoder.h"
#include "messaging/codec/celp_encoder.h"
#include "messaging/codec/codec_tables.h"
#include "messaging/codec/lpc.h"
#include "messaging/codec/postfilter.h"
#include "signals.h"

namespace nim::codec {
namespace {

// Solves R a = -r directly by Gaussian elimination with pivoting.
std::vector<double> DirectSolve(const double* r, int order) {
  // Builds the matrix with -r as an extra last column. It reads r[0] to r[order], so r needs order
  // + 1 values.
  std::vector<std::vector<double>> m(static_cast<size_t>(order), std::vector<double>(static_cast<size_t>(order) + 1));
  for (int i = 0; i < order; ++i) {
    for (int j = 0; j < order; ++j) m[i][j] = r[std::abs(i - j)];
    m[i][order] = -r[i + 1];
  }
  for (int c = 0; c < order; ++c) {
    int pivot = c;
    for (int i = c + 1; i < order; ++i) if (std::fabs(m[i][c]) > std::fabs(m[pivot][c])) pivot = i;
    std::swap(m[c], m[pivot]);
    // Clearing the column above the pivot as well as below leaves a diagonal matrix, so no back
    // substitution is needed afterwards.
    for (int i = 0; i < order; ++i) {
      if (i == c) continue;
      const double f = m[i][c] / m[c][c];
      for (int j = c; j <= order; ++j) m[i][j] -= f * m[c][j];
    }
  }
  std::vector<double> a(static_cast<size_t>(order));
  for (int i = 0; i < order; ++i) a[i] = m[i][order] / m[i][i];
  return a;
}

TEST(Lpc, LevinsonMatchesADirectSolveOfKnownAutocorrelations) {
  // An AR(2) process with poles at 0.9 e^(+-0.6j) has known coefficients,
  // and any windowed signal's autocorrelation is positive definite.
  const std::vector<double> voiced = testing::Voiced(400, 57, 1000);
  std::vector<float> x(voiced.begin(), voiced.end());
  double r[kOrder + 1];
  Autocorrelation(x.data(), 400, kOrder, r);
  double a[kOrder + 1], k[kOrder + 1];
  Levinson(r, kOrder, a, k);
  const std::vector<double> direct = DirectSolve(r, kOrder);
  // The direct solution starts at index 0, while a[0] is the fixed leading 1, hence the shift by
  // one.
  for (int i = 1; i <= kOrder; ++i) EXPECT_NEAR(a[i], direct[static_cast<size_t>(i - 1)], 1e-6) << i;

  const double pole = 0.9, angle = 0.6;
  // A pole pair of radius 0.9 and angle 0.6 gives a1 = -1.8 x cos 0.6, about -1.486, and a2 =
  // 0.81.
  const double a1 = -2 * pole * std::cos(angle), a2 = pole * pole;
  std::vector<float> ar(20000);
  std::mt19937 random(3);
  std::normal_distribution<double> noise(0, 100);
  double y1 = 0, y2 = 0;
  for (float& v : ar) {
    // The past outputs are subtracted, matching the sign convention R a = -r of the solver above.
    const double y = noise(random) - a1 * y1 - a2 * y2;
    y2 = y1;
    y1 = y;
    v = static_cast<float>(y);
  }
  double r2[3];
  Autocorrelation(ar.data(), static_cast<int>(ar.size()), 2, r2);
  double b[3], kk[3];
  Levinson(r2, 2, b, kk);
  // The coefficients are estimated from 20000 random samples, so the tolerance is far wider than
  // for the exact comparison above.
  EXPECT_NEAR(b[1], a1, 0.03);
  EXPECT_NEAR(b[2], a2, 0.03);

  // Reflection and direct form convert into each other.
  float kf[kOrder + 1];
  for (int i = 0; i <= kOrder; ++i) kf[i] = static_cast<float>(k[i]);
  float af[kOrder + 1];
  ReflectionToDirect(kf, kOrder, af);
  // The tolerance grows with the coefficient, since this conversion runs in single precision.
  for (int i = 1; i <= kOrder; ++i) EXPECT_NEAR(af[i], a[i], 1e-3 * std::max(1.0, std::fabs(a[i]))) << i;
  double back[kOrder + 1];
  ASSERT_TRUE(DirectToReflection(a, kOrder, back));
  for (int i = 1; i <= kOrder; ++i) EXPECT_NEAR(back[i], k[i], 1e-9) << i;
}

TEST(Lpc, SilenceGivesTheFlatPredictor) {
  // With r[0] = 0 there is no energy to divide by, so the recursion has to fall back to a[0] = 1
  // and zeros.
  const double r[kOrder + 1] = {};
  double a[kOrder + 1], k[kOrder + 1];
  Levinson(r, kOrder, a, k);
  EXPECT_EQ(a[0], 1.0);
  for (int i = 1; i <= kOrder; ++i) EXPECT_EQ(a[i], 0.0);
}

TEST(CodecTables, EveryQuantisedReflectionCoefficientIsWithinTheUnitCircle) {
  const CodecTables& t = Tables();
  for (int c = 0; c < kOrder; ++c) {
    for (int m = 0; m < kQuantiserLevels; ++m) {
      // A magnitude of 1 or more would make the synthesis filter unstable.
      EXPECT_LT(std::fabs(t.reflection_levels[c][m]), 1.0f) << c << " " << m;
    }
    // Quantising picks a reachable level, the nearest one.
    EXPECT_LT(QuantiseReflection(c, 0.999f), 1 << kReflectionBits[c]);
    // -2 lies below all the levels just checked, so the search must settle on the end of the
    // table.
    EXPECT_EQ(QuantiseReflection(c, -2.0f), 0);
  }
  // A Hamming window ends at 0.54 - 0.46 = 0.08 on both sides.
  EXPECT_NEAR(t.analysis_window[0], 0.08f, 1e-6f);
  EXPECT_NEAR(t.analysis_window[kFrameSamples - 1], 0.08f, 1e-6f);
}

TEST(CodecTables, EncoderKeepsReflectionsInsideTheUnitCircleOnHardInput) {
  // A pure tone makes the autocorrelation nearly singular.
  CelpEncoder encoder;
  const std::vector<double> tone = testing::Sine(192 * 6, 1000, 8000, 8000);
  uint8_t frame[kFrameBytes];
  // One encoder takes all six frames, so the later ones also test the state carried over.
  for (int f = 0; f < 6; ++f) {
    std::vector<float> block(tone.begin() + f * 192, tone.begin() + (f + 1) * 192);
    encoder.EncodeFrame(block.data(), frame);
    for (int i = 1; i <= kOrder; ++i) EXPECT_LT(std::fabs(encoder.unquantised_reflection()[i]), 1.0) << i;
    // The mirror's coefficients are checked as well as the unquantised ones.
    for (int i = 1; i <= kOrder; ++i) EXPECT_LT(std::fabs(encoder.mirror().current_reflection()[i]), 1.0f) << i;
  }
}

TEST(CelpDecoder, GainStaysWithin0To60Decibels) {
  // Random frames push the gain predictor both ways as far as it goes.
  CelpDecoder decoder;
  std::mt19937 random(11);
  float out[kFrameSamples];
  float lowest = 100, highest = -100;
  for (int f = 0; f < 200; ++f) {
    uint8_t frame[kFrameBytes];
    for (uint8_t& b : frame) b = static_cast<uint8_t>(random());
    // Long runs of the largest or the smallest shapes.
    const uint8_t shape_bits = f < 100 ? 0x3E : 0x00;
    uint8_t packed[kFrameBytes];
    CelpFrameFields chosen{};
    UnpackFrame(frame, chosen);
    // 0x3E sets the five shape bits and leaves bit 0 for a random sign. The filter and pitch
    // fields keep their random values through the repacking.
    for (uint8_t& e : chosen.excitation) e = static_cast<uint8_t>(shape_bits | (random() & 1));
    PackFrame(chosen, packed);
    decoder.celp_unpack_frame(packed);
    // The order matters: the filter is decoded once per frame, the pitch once per subframe, and
    // the gain is updated before its vector is built and synthesised.
    decoder.celp_decode_parameters(kDecodeFilter, 0);
    for (int s = 0; s < kSubframes; ++s) {
      decoder.celp_decode_parameters(kDecodePitch, s);
      decoder.celp_interpolate_filter(s);
      for (int v = 0; v < kVectorsPerSubframe; ++v) {
        decoder.celp_decode_parameters(kDecodeVector, s * kVectorsPerSubframe + v);
        decoder.celp_update_gain(v == 0);
        lowest = std::min(lowest, decoder.gain_db());
        highest = std::max(highest, decoder.gain_db());
        EXPECT_GE(decoder.gain_db(), 0.0f);
        EXPECT_LE(decoder.gain_db(), 60.0f);
        // 0 dB is a factor of 1 and 60 dB a factor of 1000, so the tolerance is relative.
        EXPECT_NEAR(decoder.gain(), std::pow(10.0f, decoder.gain_db() / 20.0f), 1e-3f * decoder.gain());
        decoder.celp_build_vector();
        decoder.celp_synthesise(out + s * 48 + v * 4, v);
      }
    }
    for (float x : out) ASSERT_TRUE(std::isfinite(x));
  }
  // Both limits must really be reached, otherwise the range checks in the loop would prove little.
  EXPECT_EQ(highest, 60.0f);
  EXPECT_EQ(lowest, 0.0f);
}

TEST(CelpDecoder, UnknownKindsAndNumbersAreRefusedNotFatal) {
  CelpDecoder decoder;
  for (int kind : {0, 4, -1, 99}) EXPECT_FALSE(decoder.celp_decode_parameters(kind, 0)) << kind;
  // A frame has 4 subframes and 48 vectors, so 3 and 47 are the last valid numbers.
  EXPECT_FALSE(decoder.celp_decode_parameters(kDecodePitch, 4));
  EXPECT_FALSE(decoder.celp_decode_parameters(kDecodeVector, 48));
  EXPECT_FALSE(decoder.celp_decode_parameters(kDecodeVector, -1));
  EXPECT_TRUE(decoder.celp_decode_parameters(kDecodeFilter, 0));
  EXPECT_TRUE(decoder.celp_decode_parameters(kDecodePitch, 3));
  EXPECT_TRUE(decoder.celp_decode_parameters(kDecodeVector, 47));
  // Kind 3 splits sign (bit 0) and shape (bits 1-5); kind 2 halves the taps.
  decoder.fields().excitation[5] = 0x07;
  decoder.fields().lag[2] = 100;
  decoder.fields().pitch_set[2] = 40;
  ASSERT_TRUE(decoder.celp_decode_parameters(kDecodePitch, 2));
  // The lag field is stored 20 below the lag: 100 stands for 120.
  EXPECT_EQ(decoder.lag(), 120);
  for (int j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(decoder.taps()[j], Tables().pitch_taps_doubled[40][j] / 2);
}

TEST(Postfilter, GainFollowsTheConstantsOnACraftedInput) {
  Postfilter p;
  EXPECT_FLOAT_EQ(p.gain(), 7.0793f);
  // 1000 x 7.0793 exceeds 1572: the gain falls by 0.9 per sample.
  std::vector<float> loud(4, 1000.0f);
  // The products fall from 7079 to about 5160 over the four samples, above 1572 throughout, so the
  // gain drops four times to about 4.645.
  float report = p.GainControl(loud.data(), 4);
  EXPECT_NEAR(p.gain(), 7.0793f * std::pow(0.9f, 4.0f), 1e-4f);
  EXPECT_FLOAT_EQ(report, 0.631f * 1000.0f);
  // The output is the input 8 samples earlier: still the cleared memory.
  for (float y : loud) EXPECT_EQ(y, 0.0f);
  // A quiet sample lets it rise by 1.000183.
  const float before = p.gain();
  float quiet = 10.0f;
  p.GainControl(&quiet, 1);
  EXPECT_NEAR(p.gain(), before * 1.000183f, 1e-6f);
  // Output: gain x the sample 8 earlier x 0.7079.
  std::vector<float> more(8, 10.0f);
  p.GainControl(more.data(), 8);
  // Five samples went in before this call, so more[3] to more[6] return the four loud ones and
  // more[7] the quiet one. The gain has risen once for the quiet sample and once per sample here,
  // which makes 5 rises at more[3].
  EXPECT_NEAR(more[3], 1000.0f * (before * std::pow(1.000183f, 5.0f)) * 0.7079f, 1e-2f);
  EXPECT_NEAR(more[6], 1000.0f * (before * std::pow(1.000183f, 8.0f)) * 0.7079f, 1e-2f);
  EXPECT_NEAR(more[7], 10.0f * (before * std::pow(1.000183f, 9.0f)) * 0.7079f, 1e-3f);
  // Long silence reaches the upper limit and stays there; a long loud run
  // the lower one.
  std::vector<float> silence(20000, 0.0f);
  // From about 4.65 the gain needs some 2300 samples to reach the limit, so 20000 leave ample time
  // to show that it is held there.
  p.GainControl(silence.data(), 20000);
  EXPECT_FLOAT_EQ(p.gain(), 7.0793f);
  std::vector<float> huge(200, 1e7f);
  // Falling by a factor of 1000 takes 66 steps of 0.9, and even at the lower limit 1e7 still
  // exceeds the threshold.
  p.GainControl(huge.data(), 200);
  EXPECT_FLOAT_EQ(p.gain(), 0.0070793f);
  p.Reset();
  EXPECT_FLOAT_EQ(p.gain(), 7.0793f);
}

}  // namespace
}  // namespace nim::codec
