/*
 * Turns 512-sample frames into packed 32-bit words and back. Encoding runs a half of 256 samples
 * through level control, a tree of filter stages and delay buffers per group, then cuts the bands
 * into 8 blocks that are transformed and quantised. Decoding parses the whole frame, then
 * transforms the blocks, queues them in the group buffers and merges the bands from the deepest
 * stage up. Filter lines, buffers and gain carry over between halves, so the frames of a stream
 * must pass through one object in order.
 */
#include "messaging/codec/subband_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace nim::codec {

namespace {

// The coefficient sets in 1/65536 units; the encoder uses half these values.
constexpr int kSetA[16] = {294, -258, 110, 270, -1042, 2552, -5834, 17428, 60774, -13020, 7184, -4582, 2974, -1864, 1072, -520};
constexpr int kSetB[8] = {854, 260, -3442, 15448, 61880, -13014, 6090, -2684};
constexpr int kSetC[4] = {1228, 9100, 64220, -9260};

struct CoefficientSets {
  float a[16], b[8], c[4];
};

CoefficientSets Scaled(double divisor) {
  CoefficientSets s{};
  for (int i = 0; i < 16; ++i) s.a[i] = static_cast<float>(kSetA[i] / divisor);
  for (int i = 0; i < 8; ++i) s.b[i] = static_cast<float>(kSetB[i] / divisor);
  for (int i = 0; i < 4; ++i) s.c[i] = static_cast<float>(kSetC[i] / divisor);
  return s;
}

// The sets are built on first use and live until the program ends, which the stages rely on
// because they keep pointers into them.
const CoefficientSets& DecoderSets() {
  static const CoefficientSets sets = Scaled(65536.0);
  return sets;
}
const CoefficientSets& EncoderSets() {
  static const CoefficientSets sets = Scaled(131072.0);
  return sets;
}

// Stages 0 to 5 of the tree: their coefficient set (A, B or C by size).
void SetupStages(SubbandStage (&stages)[6], const CoefficientSets& sets) {
  stages[0].Setup(sets.a, 16);
  stages[1].Setup(sets.a, 16);
  stages[2].Setup(sets.b, 8);
  stages[3].Setup(sets.b, 8);
  stages[4].Setup(sets.b, 8);
  stages[5].Setup(sets.c, 4);
}

// Band groups: their buffer sizes on each side, and the allocation entries
// (first entry, entry count, coefficients per entry).
constexpr int kDecoderBufferSizes[kSubbandGroups] = {97, 101, 47, 20, 8};
constexpr int kEncoderBufferSizes[kSubbandGroups] = {97, 101, 47, 20, 9};
constexpr int kEntries = 7;
constexpr int kEntryGroup[kEntries] = {0, 0, 1, 1, 2, 3, 4};
constexpr int kEntryCoefficients[kEntries] = {4, 4, 4, 4, 4, 2, 1};
// An allocation of n means n + 1 bits per coefficient, sign included, and 0 means nothing is
// stored. The default therefore costs 16 x 4 + 7 x 5 = 99 bits.
constexpr int kDefaultAllocation[kEntries] = {3, 3, 3, 3, 4, 4, 4};
// Where each group starts among a block's 23 coefficients.
constexpr int kGroupStart[kSubbandGroups] = {0, 8, 16, 20, 22};
// Allocations 4 to 6 are packed in base 5; larger packed values are undefined.
constexpr int kPackedAllocationLimit = 125;
constexpr int kExplicitBitsLimit = 80;

// A frame's words as one bit stream, least significant bit first.
class BitReader {
 public:
  BitReader(const uint32_t* words, int word_count) : words_(words), bits_(word_count * 32) {}
  uint32_t Read(int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i, ++at_) {
      // Bits past the last word read as 0, so the blocks after an early end get exponent 0 and
      // come out silent.
      if (at_ < bits_ && ((words_[at_ / 32] >> (at_ % 32)) & 1u)) value |= 1u << i;
    }
    return value;
  }

 private:
  const uint32_t* words_;
  int bits_;
  int at_ = 0;
};

// Bits are ORed in, so the words must start at zero. Once the position reaches kMaxFrameBits, the
// remaining bits are dropped and the position stays there.
void PutBits(uint32_t* words, int* position, uint32_t value, int n) {
  for (int i = 0; i < n; ++i, ++*position) {
    if (*position >= SubbandEncoder::kMaxFrameBits) return;
    if ((value >> i) & 1u) words[*position / 32] |= 1u << (*position % 32);
  }
}

int SignificantBits(int value) {
  int bits = 0;
  while (value > 0) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

// A frame's coefficients, parsed before any state changes: per half, per
// block, the 23 values in group order, already scaled by the exponent.
struct ParsedFrame {
  float coefficients[2][kSubbandBlocksPerHalf][kSubbandBlockCoefficients];
};

// Stops with false at the first packed allocation out of range, leaving the frame partly filled,
// so the caller must discard it.
bool ParseFrame(const uint32_t* words, int word_count, ParsedFrame& frame) {
  BitReader reader(words, word_count);
  for (auto& half : frame.coefficients) {
    for (auto& block : half) {
      for (float& c : block) c = 0.0f;
      const int exponent = static_cast<int>(reader.Read(4));
      // Exponent 0 marks a silent block: no further bits belong to it and the next block's
      // exponent follows at once.
      if (exponent == 0) continue;
      int allocation[kEntries];
      if (reader.Read(1) == 1) {
        std::memcpy(allocation, kDefaultAllocation, sizeof allocation);
      } else {
        for (int e = 0; e < 4; ++e) allocation[e] = static_cast<int>(reader.Read(2));
        const int packed = static_cast<int>(reader.Read(7));
        if (packed >= kPackedAllocationLimit) return false;
        // The three digits are a + 5b + 25c with 0 to 4 in each, so 124 is the largest valid
        // value. For example, 118 unpacks to 3, 3 and 4.
        allocation[4] = packed % 5;
        allocation[5] = (packed / 5) % 5;
        allocation[6] = packed / 25;
      }
      int at = 0;
      for (int e = 0; e < kEntries; ++e) {
        const int count = kEntryCoefficients[e];
        if (allocation[e] == 0) {
          at += count;
          continue;
        }
        const int width = allocation[e] + 1;
        // Groups 0 and 1 have steps twice as coarse as the others. With exponent 7, level 6 there
        // gives 6 x 2 x 8 = 96, while level 13 in a later group gives 13 x 8 = 104.
        const float scale = std::ldexp(kEntryGroup[e] <= 1 ? 2.0f : 1.0f, exponent - 4);
        // One read takes the whole entry, at most 5 x 4 = 20 bits. The first value sits lowest, so
        // value i starts at bit i x width.
        const uint32_t field = reader.Read(width * count);
        for (int i = 0; i < count; ++i) {
          int value = static_cast<int>((field >> (i * width)) & ((1u << width) - 1));
          // Restores the sign: at width 4, a stored 10 has bit 3 set and becomes 10 - 16 = -6.
          if (value & (1 << (width - 1))) value -= 1 << width;
          block[at++] = static_cast<float>(value) * scale;
        }
      }
    }
  }
  return true;
}

// Applies the inner transforms to one block's coefficients of groups 0 to 3.
void TransformBlock(float* block) {
  subband_transform4(block + 0);
  subband_transform4(block + 4);
  subband_transform4(block + 8);
  subband_transform4(block + 12);
  subband_transform4(block + 16);
  subband_transform2(block + 20);
}

}  // namespace

// The inputs are copied before the outputs overwrite them. The factor 0.5 makes a second pass undo
// the first: {4, 0, 0, 0} gives {2, 2, 2, 2} and then {4, 0, 0, 0} again. This lets the encoder
// and the decoder share TransformBlock.
void subband_transform4(float* v) {
  const float d = v[0] * 0.5f, e = v[1] * 0.5f, f = v[2] * 0.5f, g = v[3] * 0.5f;
  v[0] = d + e + f + g;
  v[1] = d - e - f + g;
  v[2] = d - e + f - g;
  v[3] = d + e - f - g;
}

void subband_transform2(float* v) {
  const float a = v[0], b = v[1];
  v[0] = (a + b) * 0.70710677f;
  v[1] = (a - b) * 0.70710677f;
}

int subband_silence(int count, float* out) {
  const int samples = count * 32;
  for (int i = 0; i < samples; ++i) out[i] = 0.0f;
  return samples;
}

// The coefficients are not copied and must outlive the stage. The count may be at most 16, as the
// delay line uses 2 x count of its 32 places.
void SubbandStage::Setup(const float* coefficients, int count) {
  c_ = coefficients;
  m_ = count;
  Reset();
}

void SubbandStage::Reset() {
  std::memset(line_, 0, sizeof line_);
  at_ = 0;
}

// Stores the value, then sums over every second place of the line, going back from the newest. As
// the callers alternate forward and reverse and the length is even, a forward call meets just the
// values fed by forward calls, and a reverse call those of reverse calls. One line thus serves two
// interleaved filters, and an odd number of calls between resets would swap them.
float SubbandStage::Feed(float value, bool forward) {
  const int length = 2 * m_;
  line_[at_] = value;
  float sum = 0.0f;
  for (int k = 0; k < m_; ++k) {
    const float c = forward ? c_[k] : c_[m_ - 1 - k];
    sum += c * line_[(at_ - 2 * k + length) % length];
  }
  at_ = (at_ + 1) % length;
  return sum;
}

void SubbandStage::Synthesise(const float* low, const float* high, int n, float* out) {
  for (int j = 0; j < n; ++j) {
    // A missing low band counts as silence; the tree uses this at stages 1 and 5, whose low bands
    // are not coded.
    const float l = low != nullptr ? low[j] : 0.0f;
    out[2 * j] = Feed(l + high[j], true);
    out[2 * j + 1] = Feed(l - high[j], false);
  }
}

// The reverse order comes first here, the opposite of Synthesise, and the bands are the sum and
// difference of the two results.
void SubbandStage::Analyse(const float* in, int n, float* low, float* high) {
  for (int j = 0; j < n; ++j) {
    const float a = Feed(in[2 * j], false);
    const float b = Feed(in[2 * j + 1], true);
    low[j] = a + b;
    high[j] = a - b;
  }
}

void GroupBuffer::Reset() {
  std::memset(values_, 0, sizeof values_);
  at_ = 0;
}

void GroupBuffer::Write(const float* values, int n) {
  for (int i = 0; i < n; ++i) {
    values_[at_] = values[i];
    at_ = (at_ + 1) % size_;
  }
}

// The next place to be overwritten holds the oldest value, so reading starts there and removes
// nothing. With size 97 and 64 values per half, the last 33 written wait for the next half.
void GroupBuffer::ReadOldest(float* values, int n) const {
  for (int i = 0; i < n; ++i) values[i] = values_[(at_ + i) % size_];
}

SubbandDecoder::SubbandDecoder() {
  SetupStages(stages_, DecoderSets());
  for (int g = 0; g < kSubbandGroups; ++g) groups_[g].Setup(kDecoderBufferSizes[g]);
  Reset();
}

void SubbandDecoder::Reset() {
  for (SubbandStage& s : stages_) s.Reset();
  for (GroupBuffer& g : groups_) g.Reset();
}

int SubbandDecoder::subband_decode_frame(const uint32_t* words, int word_count, float* out) {
  if (word_count < 1 || word_count > kSubbandMaxWords) return 0;
  ParsedFrame frame;
  if (!ParseFrame(words, word_count, frame)) return 0;
  for (int half = 0; half < 2; ++half) {
    for (auto& block : frame.coefficients[half]) {
      TransformBlock(block);
      // Eight blocks fill exactly one half of each group, for example 8 x 8 = 64 values of group
      // 0, before SynthesiseHalf reads them back.
      for (int g = 0; g < kSubbandGroups; ++g) groups_[g].Write(block + kGroupStart[g], kGroupPerBlock[g]);
    }
    SynthesiseHalf(out + half * kSubbandHalfSamples);
  }
  return kSubbandFrameSamples;
}

// Each stage doubles the length of its bands: 8 values become 16, then 32, 64 and 128. Stage 1
// widens group 0 separately, and stage 0 joins both branches into 256 samples.
void SubbandDecoder::SynthesiseHalf(float* out) {
  float band[kSubbandGroups][64];
  for (int g = 0; g < kSubbandGroups; ++g) groups_[g].ReadOldest(band[g], kGroupPerHalf[g]);
  float s5[16], s4[32], s3[64], s2[128], s1[128];
  stages_[5].Synthesise(nullptr, band[4], 8, s5);
  stages_[4].Synthesise(s5, band[3], 16, s4);
  stages_[3].Synthesise(s4, band[2], 32, s3);
  stages_[2].Synthesise(s3, band[1], 64, s2);
  stages_[1].Synthesise(nullptr, band[0], 64, s1);
  stages_[0].Synthesise(s2, s1, 128, out);
  for (int i = 0; i < kSubbandHalfSamples; ++i) out[i] *= kOutputGain;
}

void LevelControl::Reset() {
  gain_ = kUpperGain;
  std::memset(delay_, 0, sizeof delay_);
  at_ = 0;
}

int LevelControl::subband_level_control(float* samples) {
  float peak = 0.0f;
  for (int i = 0; i < kSubbandHalfSamples; ++i) {
    const float x = samples[i];
    const float magnitude = std::fabs(x);
    if (magnitude > peak) peak = magnitude;
    // The gain reacts to the incoming sample but is applied to the one 8 samples older, so it is
    // already falling when a loud onset leaves the delay. At gain 7.0793 a magnitude of 1000 gives
    // 7079, above 1572, and the gain drops to 6.371.
    gain_ *= magnitude * gain_ > 1572.0f ? 0.9f : 1.000183f;
    if (gain_ > kUpperGain) gain_ = kUpperGain;
    if (gain_ < kLowerGain) gain_ = kLowerGain;
    samples[i] = gain_ * delay_[at_] * 0.7079f;
    delay_[at_] = x;
    at_ = (at_ + 1) % 8;
  }
  return static_cast<int>(peak * 0.631f);
}

int subband_quantise_block(const float* coefficients, uint32_t* bits, int* position) {
  const int start = *position;
  int x[kSubbandBlockCoefficients];
  int largest = 0, largest_group = 0;
  for (int g = 0, i = 0; g < kSubbandGroups; ++g) {
    for (int n = 0; n < kGroupPerBlock[g]; ++n, ++i) {
      // Truncated toward zero; what no exponent can carry is held at the top.
      const float c = coefficients[i];
      x[i] = !(c == c) ? 0 : static_cast<int>(std::fmax(-1e9f, std::fmin(1e9f, c)));
      const int magnitude = std::abs(x[i]);
      // On a tie groups 0 and 1 win, because their coarser step needs the larger rounding below.
      if (magnitude > largest || (magnitude == largest && g <= 1)) {
        largest = magnitude;
        largest_group = g;
      }
    }
  }
  // Peaks under 8 are sent as silence, which also keeps the exponent at 4 or more and the shifts
  // below from going negative.
  if (largest < 8) {
    PutBits(bits, position, 0, 4);
    return *position - start;
  }
  constexpr int kMaxExponent = 15;
  int exponent = SignificantBits(largest);
  if (exponent > kMaxExponent) exponent = kMaxExponent;
  int rounding = largest_group <= 1 ? 1 << (exponent - 4) : (exponent > 4 ? 1 << (exponent - 5) : 0);
  // Rounding must not carry the peak past the top level. In group 0, 100 keeps exponent 7 and
  // gives (100 + 8) >> 4 = 6, but 125 + 8 reaches 128, so it moves to exponent 8 and gives (125 +
  // 16) >> 5 = 4.
  if (static_cast<long>(largest) + rounding >= (1L << exponent) && exponent < kMaxExponent) {
    ++exponent;
    rounding *= 2;
  }
  // From here rounding is half a step of groups 0 and 1; the later groups use half of it.
  if (largest_group >= 2) rounding *= 2;

  int q[kSubbandBlockCoefficients];
  for (int g = 0, i = 0; g < kSubbandGroups; ++g) {
    for (int n = 0; n < kGroupPerBlock[g]; ++n, ++i) {
      const long magnitude = std::abs(x[i]);
      long level = g <= 1 ? (magnitude + rounding) >> (exponent - 3) : (magnitude + rounding / 2) >> (exponent - 4);
      // Inputs too loud for the top exponent saturate instead of wrapping.
      const long top = g <= 1 ? 7 : 15;
      // This also catches a value in groups 0 and 1 just below a peak elsewhere: with a peak of 61
      // in group 2, the exponent is 6 and a 60 in group 0 gives (60 + 4) >> 3 = 8, held at 7.
      if (level > top) level = top;
      q[i] = static_cast<int>(x[i] < 0 ? -level : level);
    }
  }

  int allocation[kEntries];
  int explicit_bits = 0;
  for (int e = 0, i = 0; e < kEntries; ++e) {
    int peak = 0;
    for (int n = 0; n < kEntryCoefficients[e]; ++n, ++i) peak = std::max(peak, std::abs(q[i]));
    allocation[e] = SignificantBits(peak & 0x0F);
    if (allocation[e] > 0) explicit_bits += kEntryCoefficients[e] * (allocation[e] + 1);
  }
  PutBits(bits, position, static_cast<uint32_t>(exponent), 4);
  // Explicit allocations take 15 more bits than the default flag alone, so 79 coefficient bits
  // make a block of 99 bits against 104 with the default. The default widths hold levels up to 7
  // and 15, so nothing is cut off.
  if (explicit_bits < kExplicitBitsLimit) {
    PutBits(bits, position, 0, 1);
    for (int e = 0; e < 4; ++e) PutBits(bits, position, static_cast<uint32_t>(allocation[e]), 2);
    PutBits(bits, position, static_cast<uint32_t>(allocation[4] + 5 * allocation[5] + 25 * allocation[6]), 7);
  } else {
    PutBits(bits, position, 1, 1);
    std::memcpy(allocation, kDefaultAllocation, sizeof allocation);
  }
  for (int e = 0, i = 0; e < kEntries; ++e) {
    const int width = allocation[e] + 1;
    for (int n = 0; n < kEntryCoefficients[e]; ++n, ++i) {
      if (allocation[e] == 0) continue;
      PutBits(bits, position, static_cast<uint32_t>(q[i]) & ((1u << width) - 1), width);
    }
  }
  return *position - start;
}

SubbandEncoder::SubbandEncoder() {
  SetupStages(stages_, EncoderSets());
  for (int g = 0; g < kSubbandGroups; ++g) groups_[g].Setup(kEncoderBufferSizes[g]);
  Reset();
}

void SubbandEncoder::Reset() {
  level_.Reset();
  for (SubbandStage& s : stages_) s.Reset();
  for (GroupBuffer& g : groups_) g.Reset();
}

void SubbandEncoder::EncodeHalf(const float* samples, uint32_t* bits, int* position) {
  float in[kSubbandHalfSamples];
  // Level control works in place, so it gets a copy and the caller's samples stay unchanged.
  std::memcpy(in, samples, sizeof in);
  level_.subband_level_control(in);
  for (float& s : in) s *= kInputGain;

  float s0_low[128], s0_high[128], unused[64], s2_low[64], s3_low[32], s4_low[16], unused5[8];
  float band[kSubbandGroups][64];
  stages_[0].Analyse(in, 128, s0_low, s0_high);
  // The low outputs of stages 1 and 5 are dropped. They are 8 and 1 values per block, the
  // difference between 32 samples and 23 coefficients.
  stages_[1].Analyse(s0_high, 64, unused, band[0]);
  stages_[2].Analyse(s0_low, 64, s2_low, band[1]);
  stages_[3].Analyse(s2_low, 32, s3_low, band[2]);
  stages_[4].Analyse(s3_low, 16, s4_low, band[3]);
  stages_[5].Analyse(s4_low, 8, unused5, band[4]);
  for (int g = 0; g < kSubbandGroups; ++g) {
    groups_[g].Write(band[g], kGroupPerHalf[g]);
    // The new half must be written before the delayed one is read back into the same array.
    groups_[g].ReadOldest(band[g], kGroupPerHalf[g]);
  }
  for (int b = 0; b < kSubbandBlocksPerHalf; ++b) {
    float block[kSubbandBlockCoefficients];
    for (int g = 0; g < kSubbandGroups; ++g) {
      std::memcpy(block + kGroupStart[g], band[g] + b * kGroupPerBlock[g], sizeof(float) * kGroupPerBlock[g]);
    }
    TransformBlock(block);
    subband_quantise_block(block, bits, position);
  }
}

int SubbandEncoder::subband_encode_frame(const float* samples, int capacity, uint32_t* out) {
  uint32_t bits[kSubbandMaxWords] = {};
  int position = 0;
  EncodeHalf(samples, bits, &position);
  EncodeHalf(samples + kSubbandHalfSamples, bits, &position);
  const int words = (position + 31) / 32;
  // The size is known only after both halves are coded, so a frame refused here has still advanced
  // the filters and the gain. Silent input takes 16 x 4 bits, or 2 words.
  if (words > capacity) return 0;
  std::memcpy(out, bits, sizeof(uint32_t) * static_cast<size_t>(words));
  return words;
}

}  // namespace nim::codec
