/*
 * Drives the two sample-rate converters with constants and sines, then measures level, frequency
 * and leakage in the output. Down and Up push a signal through a single converter in fixed blocks
 * and join the results, which the tests examine as one signal. The measurements skip the first 32
 * or 64 outputs, where the filter has not yet filled with the signal.
 */
#include "messaging/codec/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "signals.h"

namespace nim::codec {
namespace {

using testing::kPi;
using testing::Sine;

std::vector<float> Floats(const std::vector<double>& x) { return std::vector<float>(x.begin(), x.end()); }

std::vector<float> Down(const std::vector<float>& in) {
  // One converter serves all the blocks, so its filter history carries from each to the next. A
  // tail shorter than 264 samples is left out, so inputs should be multiples of 264.
  Downsampler11To8 down;
  std::vector<float> out;
  float block[192];
  for (size_t at = 0; at + 264 <= in.size(); at += 264) {
    EXPECT_EQ(down.Process(in.data() + at, 264, block), 192u);
    out.insert(out.end(), block, block + 192);
  }
  return out;
}

std::vector<float> Up(const std::vector<float>& in) {
  Upsampler8To11 up;
  std::vector<float> out;
  float block[264];
  for (size_t at = 0; at + 192 <= in.size(); at += 192) {
    EXPECT_EQ(up.Process(in.data() + at, 192, block), 264u);
    out.insert(out.end(), block, block + 264);
  }
  return out;
}

// The frequency in Hz whose DFT magnitude is largest, on a 5 Hz grid.
double PeakFrequency(const std::vector<float>& x, size_t from, double rate) {
  double best = 0, best_f = 0;
  for (double f = 100; f < rate / 2; f += 5) {
    double re = 0, im = 0;
    for (size_t n = from; n < x.size(); ++n) {
      re += x[n] * std::cos(2 * kPi * f * static_cast<double>(n) / rate);
      im += x[n] * std::sin(2 * kPi * f * static_cast<double>(n) / rate);
    }
    const double m = re * re + im * im;
    if (m > best) {
      best = m;
      best_f = f;
    }
  }
  return best_f;
}

// `from` must be below x.size(), since the divisor is an unsigned difference.
double Rms(const std::vector<float>& x, size_t from) {
  double e = 0;
  for (size_t n = from; n < x.size(); ++n) e += static_cast<double>(x[n]) * x[n];
  return std::sqrt(e / static_cast<double>(x.size() - from));
}

TEST(Resampler, BlocksOf264And192ConvertTo192And264) {
  std::vector<float> in(264, 1.0f), out(300);
  Downsampler11To8 down;
  EXPECT_EQ(down.Process(in.data(), 264, out.data()), 192u);
  Upsampler8To11 up;
  EXPECT_EQ(up.Process(in.data(), 192, out.data()), 264u);
}

TEST(Resampler, ConstantStaysConstantAfterWarmUp) {
  const std::vector<float> constant(264 * 4, 500.0f);
  const std::vector<float> down = Down(constant);
  for (size_t n = 32; n < down.size(); ++n) ASSERT_NEAR(down[n], 500.0f, 5.0f) << n;
  const std::vector<float> up = Up(std::vector<float>(192 * 4, 500.0f));
  for (size_t n = 32; n < up.size(); ++n) ASSERT_NEAR(up[n], 500.0f, 5.0f) << n;
}

TEST(Resampler, SineKeepsItsFrequency) {
  const std::vector<float> down = Down(Floats(Sine(264 * 8, 1000, 11025, 1000)));
  // 264 to 192 is a ratio of 8/11, which turns 11025 Hz into about 8018 Hz. Read as 8000 Hz, the
  // tone appears near 997.7 Hz; going up, it appears near 1002.3 Hz. The tolerance has to cover
  // that shift as well as the 5 Hz grid.
  EXPECT_NEAR(PeakFrequency(down, 64, 8000), 1000, 10);
  const std::vector<float> up = Up(Floats(Sine(192 * 8, 1000, 8000, 1000)));
  EXPECT_NEAR(PeakFrequency(up, 64, 11025), 1000, 10);
}

TEST(Resampler, ToneAboveTheOutputBandIsRemovedNotFolded) {
  const std::vector<float> pass = Down(Floats(Sine(264 * 8, 1000, 11025, 1000)));
  const std::vector<float> stop = Down(Floats(Sine(264 * 8, 4500, 11025, 1000)));
  // 4500 Hz is above half the output rate and would fold to about 3500 Hz. A loss of 30 dB leaves
  // at most about 1/32 of the passed tone's RMS.
  const double loss_db = 20 * std::log10(Rms(pass, 64) / Rms(stop, 64));
  EXPECT_GE(loss_db, 30.0);
  // The images above 4 kHz that upsampling makes are removed as well.
  const std::vector<float> up = Up(Floats(Sine(192 * 8, 3500, 8000, 1000)));
  double image_re = 0, image_im = 0;  // 8000 - 3500 = 4500 Hz
  for (size_t n = 64; n < up.size(); ++n) {
    image_re += up[n] * std::cos(2 * kPi * 4500 * static_cast<double>(n) / 11025);
    image_im += up[n] * std::sin(2 * kPi * 4500 * static_cast<double>(n) / 11025);
  }
  // A sine of amplitude A correlates to about A * N / 2 over N samples, so the factor 2 / N gives
  // an amplitude to hold against 5% of the input's 1000.
  const double image = std::sqrt(image_re * image_re + image_im * image_im) * 2 / static_cast<double>(up.size() - 64);
  EXPECT_LT(image, 1000 * 0.05);
}

TEST(Resampler, BlocksJoinWithoutASeam) {
  // One long run equals the same input given in blocks.
  const std::vector<float> in = Floats(Sine(264 * 3, 700, 11025, 800));
  Downsampler11To8 whole;
  std::vector<float> all(192 * 3);
  whole.Process(in.data(), in.size(), all.data());
  // The comparison is exact, so splitting the input must not change even the rounding of any
  // sample.
  EXPECT_EQ(Down(in), all);
}

}  // namespace
}  // namespace nim::codec
