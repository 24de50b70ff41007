#include "messaging/codec/pitch_period.h"

#include <gtest/gtest.h>

#include <vector>

namespace nim::codec {
namespace {

// A buffer with 150 samples of history before the position the helper gets.
struct Buffer {
  std::vector<float> samples = std::vector<float>(150 + 200, 0.0f);
  float* at() { return samples.data() + 150; }
};

TEST(PitchPeriod, SilenceGivesTheLongestLagSinceTiesGoToTheLarger) {
  Buffer b;
  EXPECT_EQ(PitchPeriod(b.at()), 150);
}

TEST(PitchPeriod, FindsThePeriodOfAPulseTrain) {
  for (int period : {100, 37, 64}) {
    Buffer b;
    for (size_t n = 0; n < b.samples.size(); n += static_cast<size_t>(period)) b.samples[n] = 1000.0f;
    // A multiple of the period correlates as well; the larger lag then wins,
    // so only periods whose double exceeds 150 are unambiguous.
    const int found = PitchPeriod(b.at());
    EXPECT_EQ(found % period, 0) << period;
    if (2 * period > 150) {
      EXPECT_EQ(found, period);
    }
  }
}

TEST(Splice, CountZeroOrLessWritesNothing) {
  std::vector<float> source(64, 3.0f);
  for (int count : {0, -1}) {
    std::vector<float> destination(8, -7.0f);
    SpliceTowardCurrent(source.data() + 40, destination.data(), 10, count);
    SpliceTowardOlderPeriod(source.data() + 40, destination.data(), 10, count);
    for (float d : destination) EXPECT_EQ(d, -7.0f);
  }
}

TEST(Splice, CountOneWritesTheSampleOnePeriodBack) {
  std::vector<float> source(64);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(i);
  const float* at = source.data() + 40;
  float out = 0.0f;
  SpliceTowardCurrent(at, &out, 10, 1);
  EXPECT_EQ(out, at[-10]);
  SpliceTowardOlderPeriod(at, &out, 10, 1);
  EXPECT_EQ(out, at[-10]);
}

TEST(Splice, FadesLinearlyBetweenTheirEnds) {
  std::vector<float> source(200);
  // Three flat periods of 20 samples: 1 two back, 2 one back, 3 current.
  for (size_t i = 0; i < source.size(); ++i) source[i] = i < 120 ? 1.0f : (i < 140 ? 2.0f : 3.0f);
  const float* at = source.data() + 140;
  std::vector<float> out(5);
  SpliceTowardCurrent(at, out.data(), 20, 5);
  const float toward_current[] = {2.0f, 2.25f, 2.5f, 2.75f, 3.0f};
  for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(out[static_cast<size_t>(i)], toward_current[i]);
  SpliceTowardOlderPeriod(at, out.data(), 20, 5);
  const float toward_older[] = {2.0f, 1.75f, 1.5f, 1.25f, 1.0f};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(out[static_cast<size_t>(i)], toward_older[i], 1e-6f);
}

}  // namespace
}  // namespace nim::codec
