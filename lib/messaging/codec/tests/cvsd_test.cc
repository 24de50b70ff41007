#include "messaging/codec/cvsd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "signals.h"

namespace nim::codec {
namespace {

constexpr double kB[5] = {0.0050937245, 0.0051503913, 0.0055928407, 0.0097580012, 0.046659198};
constexpr double kK[5] = {0.0409, 0.0944, 0.487, 2.41, 4.46};

TEST(CvsdTables, StepSettlesAtItsRunLevel) {
  const CvsdStepTables& t = cvsd_step_tables();
  for (int r = 0; r < CvsdStepTables::kEntries; ++r) {
    const int i = r < 4 ? r : 4;
    EXPECT_FLOAT_EQ(t.a[r], static_cast<float>(1.0 - kB[i])) << r;
    // A step held at run count r settles at g / (1 - a) = k / 80.
    EXPECT_NEAR(t.g[r] / (1.0 - t.a[r]), kK[i] / 80.0, kK[i] / 80.0 * 1e-4) << r;
  }
}

TEST(CvsdFilter, ImpulseResponseAndDirectCurrentGain) {
  // The first outputs for a unit impulse, worked out by hand from the
  // filter's equations with single-precision rounding at the same points.
  const float expected[6] = {0.0122801717f, 0.0382216536f, 0.0858059302f, 0.143569455f, 0.20065628f, 0.233215466f};
  CvsdCodec codec;
  for (int i = 0; i < 6; ++i) {
    float v = i == 0 ? 1.0f : 0.0f;
    codec.cvsd_filter(v);
    EXPECT_FLOAT_EQ(v, expected[i]) << i;
  }
  codec.Reset();
  float v = 0;
  for (int i = 0; i < 3000; ++i) {
    v = 1.0f;
    codec.cvsd_filter(v);
  }
  EXPECT_NEAR(v, 0.94406, 1e-4);
}

TEST(CvsdDecode, ThreeBitsPerSampleAcrossCalls) {
  std::vector<uint8_t> bytes(72);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  CvsdCodec whole;
  float out[256];
  int count = 72;
  EXPECT_EQ(whole.cvsd_decode(bytes.data(), &count, out, 0), 192);
  EXPECT_EQ(count, 72);

  // The sub-sample phase carries over: 71 bytes give 189 samples, the last
  // byte the other 3, and the samples are those of one call.
  CvsdCodec split;
  float first[256], second[8];
  int part = 71;
  EXPECT_EQ(split.cvsd_decode(bytes.data(), &part, first, 0), 189);
  int last = 1;
  EXPECT_EQ(split.cvsd_decode(bytes.data() + 71, &last, second, 0), 3);
  for (int i = 0; i < 189; ++i) ASSERT_EQ(first[i], out[i]) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(second[i], out[189 + i]);

  // A limit ends the call at that sample; the rest of its byte is dropped.
  CvsdCodec limited;
  int available = 72;
  EXPECT_EQ(limited.cvsd_decode(bytes.data(), &available, first, 5), 5);
  EXPECT_EQ(available, 2) << "15 bits reach into the second byte";
}

TEST(CvsdDecode, IdenticalBitsHoldTheRunAtFourAndGrowTheStep) {
  CvsdCodec codec;
  const float settle = static_cast<float>(kK[4] / 80.0);
  const uint8_t ones = 0xFF;
  float out[8];
  float previous_step = 0;
  int bytes_before_clip = 0;
  for (int i = 0; i < 40 && codec.clips() == 0; ++i) {
    int count = 1;
    codec.cvsd_decode(&ones, &count, out, 0);
    if (codec.clips() > 0) break;
    ++bytes_before_clip;
    EXPECT_EQ(codec.run_count(), 4) << "byte " << i;
    EXPECT_GT(codec.step(), previous_step);
    EXPECT_LT(codec.step(), settle);
    previous_step = codec.step();
  }
  // The step has come most of the way to k[4] / 80 before the integrator
  // reaches its limit, where the run count starts again.
  EXPECT_GE(bytes_before_clip, 3);
  EXPECT_GT(previous_step, 0.5f * settle);
  int count = 1;
  codec.cvsd_decode(&ones, &count, out, 0);
  EXPECT_GT(codec.clips(), 0);
  EXPECT_LE(codec.integrator(), 1.0f);
}

// The longest run of equal bits in the bytes, least significant bit first.
int LongestRun(const std::vector<uint8_t>& bytes) {
  int longest = 0, run = 0, previous = -1;
  for (uint8_t b : bytes) {
    for (int i = 0; i < 8; ++i) {
      const int bit = (b >> i) & 1;
      run = bit == previous ? run + 1 : 1;
      previous = bit;
      longest = std::max(longest, run);
    }
  }
  return longest;
}

TEST(CvsdEncode, NeverMoreThan29EqualBits) {
  for (float level : {50.0f, -50.0f, 0.0f}) {
    CvsdCodec codec;
    std::vector<float> samples(960, level);
    std::vector<uint8_t> bytes(360);
    int count = static_cast<int>(samples.size());
    ASSERT_EQ(codec.cvsd_encode(samples.data(), &count, bytes.data(), 0), 360);
    EXPECT_LE(LongestRun(bytes), 29) << level;
    if (level != 0.0f) {
      EXPECT_EQ(LongestRun(bytes), 29) << "a level out of reach forces a change every 30th bit";
      EXPECT_GT(codec.clips(), 0);
    }
  }
}

TEST(CvsdEncode, LimitInsideASampleDropsItsRemainingPhases) {
  const std::vector<double> tone = testing::Sine(30, 500, 8000, 0.3);
  const std::vector<float> samples(tone.begin(), tone.end());
  CvsdCodec codec;
  uint8_t byte = 0;
  // Each byte takes two samples and two phases of a third; the third phase
  // is dropped, so every call with a limit of one byte consumes 3 samples.
  for (int call = 0; call < 10; ++call) {
    int count = 3;
    ASSERT_EQ(codec.cvsd_encode(samples.data() + 3 * call, &count, &byte, 1), 1) << call;
    EXPECT_EQ(count, 3) << call;
  }
  // Without a limit 3 samples give 9 bits: one byte, one bit kept for the next.
  CvsdCodec open;
  uint8_t bytes[4];
  int count = 3;
  EXPECT_EQ(open.cvsd_encode(samples.data(), &count, bytes, 0), 1);
  count = 5;
  EXPECT_EQ(open.cvsd_encode(samples.data() + 3, &count, bytes, 0), 2) << "24 bits in all";
}

// The signal-to-noise ratio of `out` against `in` delayed by the best of the
// delays 0 to 7, over the samples from `from` on.
double BestSnr(const std::vector<float>& in, const std::vector<float>& out, size_t from) {
  double best = -1e9;
  for (size_t delay = 0; delay < 8; ++delay) {
    double signal = 0, noise = 0;
    for (size_t i = from; i < out.size(); ++i) {
      const double x = in[i - delay];
      signal += x * x;
      noise += (out[i] - x) * (out[i] - x);
    }
    best = std::max(best, 10 * std::log10(signal / noise));
  }
  return best;
}

TEST(CvsdCodec, ToneThroughEncodeAndDecode) {
  // A 1 kHz tone at a tenth of full scale, within the step's slope limit.
  const std::vector<double> tone = testing::Sine(8000, 1000, 8000, 0.1);
  const std::vector<float> in(tone.begin(), tone.end());
  CvsdCodec encoder;
  std::vector<uint8_t> bytes(3000);
  int count = 8000;
  ASSERT_EQ(encoder.cvsd_encode(in.data(), &count, bytes.data(), 0), 3000);
  CvsdCodec decoder;
  std::vector<float> out(8000);
  int available = 3000;
  ASSERT_EQ(decoder.cvsd_decode(bytes.data(), &available, out.data(), 0), 8000);
  EXPECT_GE(BestSnr(in, out, 800), 12.0);
}

}  // namespace
}  // namespace nim::codec
