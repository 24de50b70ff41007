#include "messaging/codec/subband_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "signals.h"

namespace nim::codec {
namespace {

TEST(SubbandTransforms, AreTheirOwnInverse) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-3000.0f, 3000.0f);
  for (int trial = 0; trial < 100; ++trial) {
    float four[4], original4[4], two[2], original2[2];
    for (int i = 0; i < 4; ++i) original4[i] = four[i] = value(random);
    for (int i = 0; i < 2; ++i) original2[i] = two[i] = value(random);
    subband_transform4(four);
    subband_transform4(four);
    subband_transform2(two);
    subband_transform2(two);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(four[i], original4[i], 1e-3f);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(two[i], original2[i], 1e-3f);
  }
  float v[4] = {1, 2, 3, 4};
  subband_transform4(v);
  EXPECT_FLOAT_EQ(v[0], 5.0f);
  EXPECT_FLOAT_EQ(v[1], 0.0f);
  EXPECT_FLOAT_EQ(v[2], -1.0f);
  EXPECT_FLOAT_EQ(v[3], -2.0f);
}

// A block of 23 coefficients with the given values at the given indices.
std::vector<float> Block(std::initializer_list<std::pair<int, float>> values) {
  std::vector<float> block(kSubbandBlockCoefficients, 0.0f);
  for (const auto& [index, v] : values) block[static_cast<size_t>(index)] = v;
  return block;
}

TEST(SubbandQuantiser, KnownBlocks) {
  const struct {
    const char* name;
    std::vector<float> block;
    int bits;
    uint32_t word;  // the first 32 bits written
  } cases[] = {
      // Truncated to 7: silent, the exponent 0 alone.
      {"just below eight", Block({{3, 7.99f}, {17, -7.5f}}), 4, 0},
      // E = 4, R = 1: (8 + 1) >> 1 = 4 with allocation 3 in entry 0.
      {"eight", Block({{0, 8.0f}}), 36, 4u | (3u << 5) | (4u << 20)},
      // E = 7, R = 8: (100 + 8) >> 4 = 6.
      {"group 0", Block({{0, 100.0f}}), 36, 7u | (3u << 5) | (6u << 20)},
      // 120 + 8 reaches 128: E = 8, R = 16, (120 + 16) >> 5 = 4.
      {"exponent grows", Block({{1, -120.0f}}), 36, 8u | (3u << 5) | (0xCu << 24)},
      // Group 2: R = 4, doubled to 8; (100 + 4) >> 3 = 13 in 5 bits; m = 4.
      {"group 2", Block({{16, 100.0f}}), 40, 7u | (4u << 13) | (13u << 20)},
      // 121 in group 0 and in group 2: group 0 keeps the place, R = 8, E = 8.
      {"tie goes to group 0", Block({{0, 121.0f}, {16, -121.9f}}), 4 + 1 + 15 + 16 + 20,
       8u | (3u << 5) | (4u << 13) | (4u << 20)},
  };
  for (const auto& c : cases) {
    uint32_t bits[4] = {};
    int position = 0;
    EXPECT_EQ(subband_quantise_block(c.block.data(), bits, &position), c.bits) << c.name;
    EXPECT_EQ(bits[0], c.word) << c.name << std::hex << " got " << bits[0];
  }
}

TEST(SubbandQuantiser, DenseBlocksUseTheDefaultAllocation) {
  std::vector<float> block(kSubbandBlockCoefficients);
  for (int i = 0; i < kSubbandBlockCoefficients; ++i) block[static_cast<size_t>(i)] = (i % 2 ? -1.0f : 1.0f) * (900.0f + 37 * i);
  uint32_t bits[4] = {};
  int position = 0;
  // 4 + 1 header bits, then 16 coefficients of 4 bits and 7 of 5.
  EXPECT_EQ(subband_quantise_block(block.data(), bits, &position), 5 + 64 + 35);
  EXPECT_EQ((bits[0] >> 4) & 1u, 1u) << "default allocation flag";
}

// A frame of `blocks` (16 blocks of 23 coefficients, all silent when empty).
std::vector<uint32_t> Frame(const std::vector<std::vector<float>>& blocks) {
  std::vector<uint32_t> words(kSubbandMaxWords, 0);
  int position = 0;
  for (int b = 0; b < 16; ++b) {
    const std::vector<float> silent(kSubbandBlockCoefficients, 0.0f);
    const std::vector<float>& block = b < static_cast<int>(blocks.size()) ? blocks[static_cast<size_t>(b)] : silent;
    subband_quantise_block(block.data(), words.data(), &position);
  }
  words.resize(static_cast<size_t>((position + 31) / 32));
  return words;
}

TEST(SubbandDecoder, RefusedFramesLeaveTheStateAlone) {
  const std::vector<uint32_t> good = Frame({Block({{0, 500.0f}, {16, -300.0f}}), Block({{20, 900.0f}})});
  // m = 125 in the first block's explicit allocation.
  std::vector<uint32_t> bad_allocation = good;
  bad_allocation[0] = (bad_allocation[0] & ~(0x7Fu << 13)) | (125u << 13);
  std::vector<uint32_t> longest(65, 0);

  SubbandDecoder plain, interrupted;
  float expected[kSubbandFrameSamples], out[kSubbandFrameSamples];
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_EQ(plain.subband_decode_frame(good.data(), static_cast<int>(good.size()), expected), 512);
    EXPECT_EQ(interrupted.subband_decode_frame(bad_allocation.data(), static_cast<int>(bad_allocation.size()), out), 0);
    EXPECT_EQ(interrupted.subband_decode_frame(good.data(), 0, out), 0);
    EXPECT_EQ(interrupted.subband_decode_frame(longest.data(), 65, out), 0);
    ASSERT_EQ(interrupted.subband_decode_frame(good.data(), static_cast<int>(good.size()), out), 512);
    for (int i = 0; i < kSubbandFrameSamples; ++i) ASSERT_EQ(out[i], expected[i]) << frame << " " << i;
  }
  // m = 124 is the largest defined (allocations 4, 4, 4): a block of 55
  // bits with zero coefficients, then 15 silent blocks.
  const uint32_t top[4] = {5u | (124u << 13), 0, 0, 0};
  EXPECT_EQ(plain.subband_decode_frame(top, 4, out), 512);
  EXPECT_EQ(subband_silence(4, out), 128);
}

// The encoder's level control run alone gives the reference the decoder's
// output should follow: level-controlled input x 5.81 x 0.25.
std::vector<double> LevelledReference(const std::vector<double>& in) {
  LevelControl level;
  std::vector<double> out;
  float half[kSubbandHalfSamples];
  for (size_t at = 0; at + kSubbandHalfSamples <= in.size(); at += kSubbandHalfSamples) {
    for (int i = 0; i < kSubbandHalfSamples; ++i) half[i] = static_cast<float>(in[at + static_cast<size_t>(i)]);
    level.subband_level_control(half);
    for (float s : half) out.push_back(s * SubbandEncoder::kInputGain * SubbandDecoder::kOutputGain);
  }
  return out;
}

std::vector<double> ThroughCodec(const std::vector<double>& in, int* largest_frame = nullptr) {
  SubbandEncoder encoder;
  SubbandDecoder decoder;
  std::vector<double> out;
  float frame[kSubbandFrameSamples], decoded[kSubbandFrameSamples];
  uint32_t words[kSubbandMaxWords];
  for (size_t at = 0; at + kSubbandFrameSamples <= in.size(); at += kSubbandFrameSamples) {
    for (int i = 0; i < kSubbandFrameSamples; ++i) frame[i] = static_cast<float>(in[at + static_cast<size_t>(i)]);
    const int count = encoder.subband_encode_frame(frame, kSubbandMaxWords, words);
    if (largest_frame != nullptr) *largest_frame = std::max(*largest_frame, count);
    EXPECT_EQ(decoder.subband_decode_frame(words, count, decoded), 512);
    out.insert(out.end(), decoded, decoded + kSubbandFrameSamples);
  }
  return out;
}

// The bands reach the output through filters of different lengths; the
// group buffers' delays (33, 37, 15, 4 and 0 values in the decoder, one more
// in group 4 of the encoder) line them up to one delay of the whole codec.
constexpr size_t kCodecDelay = 354;

double SnrOverFrame(const std::vector<double>& reference, const std::vector<double>& out, size_t frame_start) {
  double signal = 0, noise = 0;
  for (size_t i = frame_start; i < frame_start + kSubbandFrameSamples; ++i) {
    const double x = reference[i];
    const double y = out[i + kCodecDelay];
    signal += x * x;
    noise += (y - x) * (y - x);
  }
  return 10 * std::log10(signal / noise);
}

TEST(SubbandCodec, FrameThroughEncodeAndDecode) {
  // One tone in each coded band and a mixture; the codec passes about 125 Hz
  // to 3 kHz (the two discarded bands lie outside).
  const struct {
    double f1, f2, f3;
    double floor;
  } cases[] = {{200, 0, 0, 20}, {400, 0, 0, 20}, {700, 0, 0, 20}, {1500, 0, 0, 20}, {2500, 0, 0, 20},
               {300, 1100, 2300, 16}};
  for (const auto& c : cases) {
    std::vector<double> in(kSubbandFrameSamples * 8);
    for (size_t n = 0; n < in.size(); ++n) {
      const double t = static_cast<double>(n) / 8000;
      in[n] = 800 * std::sin(2 * testing::kPi * c.f1 * t) + (c.f2 > 0 ? 500 * std::sin(2 * testing::kPi * c.f2 * t + 1) : 0) +
              (c.f3 > 0 ? 250 * std::sin(2 * testing::kPi * c.f3 * t + 2) : 0);
    }
    const std::vector<double> reference = LevelledReference(in);
    const std::vector<double> out = ThroughCodec(in);
    // The sixth frame, once the level control has settled.
    EXPECT_GE(SnrOverFrame(reference, out, 5 * kSubbandFrameSamples), c.floor) << c.f1 << " Hz";
  }
}

TEST(SubbandCodec, LoudNoiseFramesFitNineteenToABlock) {
  std::mt19937 random(3);
  std::normal_distribution<double> noise(0, 20000);
  std::vector<double> in(kSubbandFrameSamples * 20);
  for (double& s : in) s = noise(random);
  int largest = 0;
  const std::vector<double> out = ThroughCodec(in, &largest);
  EXPECT_LE(largest, 52) << "16 blocks of at most 104 bits";
  for (double s : out) ASSERT_TRUE(std::isfinite(s));

  SubbandEncoder encoder;
  float frame[kSubbandFrameSamples];
  for (int i = 0; i < kSubbandFrameSamples; ++i) frame[i] = static_cast<float>(in[static_cast<size_t>(i)]);
  uint32_t words[kSubbandMaxWords];
  EXPECT_EQ(encoder.subband_encode_frame(frame, 1, words), 0) << "no room for the frame";
}

TEST(LevelControl, DelaysByEightAndLimitsTheGain) {
  LevelControl level;
  float half[kSubbandHalfSamples];
  for (float& s : half) s = 100.0f;
  EXPECT_EQ(level.subband_level_control(half), 63);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(half[i], 0.0f);
  EXPECT_NEAR(half[8], LevelControl::kUpperGain * 100 * 0.7079f, 1e-2f) << "quiet input keeps the top gain";
  // A loud half brings the gain down until |x| x gain stays near 1572.
  for (int round = 0; round < 40; ++round) {
    for (float& s : half) s = 8000.0f;
    level.subband_level_control(half);
  }
  EXPECT_LT(level.gain(), 1572.0f / 8000.0f * 1.01f);
  EXPECT_GT(level.gain(), 1572.0f / 8000.0f * 0.85f);
  for (int round = 0; round < 400; ++round) {
    for (float& s : half) s = 0.0f;
    level.subband_level_control(half);
  }
  EXPECT_LE(level.gain(), LevelControl::kUpperGain);
}

}  // namespace
}  // namespace nim::codec
