#pragma once
// The subband speech codec of format 20's frames. A frame codes 512 samples
// at 8 kHz in two halves of 256; a six-stage tree of two-band filters splits
// each half into five band groups, coded per 32-sample block as 23
// coefficients under a block exponent. The encoder and the decoder keep
// their own states (filter delay lines and per-group buffers that delay each
// band so that the bands line up again at the output).
#include <cstdint>

namespace nim::codec {

constexpr int kSubbandFrameSamples = 512;
constexpr int kSubbandHalfSamples = 256;
constexpr int kSubbandBlocksPerHalf = 8;
constexpr int kSubbandMaxWords = 64;
constexpr int kSubbandGroups = 5;
constexpr int kSubbandBlockCoefficients = 23;
// Coefficients of each group in one 32-sample block, and in a half.
constexpr int kGroupPerBlock[kSubbandGroups] = {8, 8, 4, 2, 1};
constexpr int kGroupPerHalf[kSubbandGroups] = {64, 64, 32, 16, 8};

// The inner transforms, each its own inverse: a 4-point transform on each
// run of 4 values of groups 0 to 2, a rotation on each pair of group 3.
void subband_transform4(float* values);
void subband_transform2(float* values);

// `count` x 32 zero samples; returns how many were written.
int subband_silence(int count, float* out);

// One stage of the filter-bank tree: a circular delay line of L values and
// L / 2 coefficients used in forward and reverse order by turns.
class SubbandStage {
 public:
  void Setup(const float* coefficients, int count);
  void Reset();
  // Feeds a value; the output uses c[0], c[1], ... (forward) or the reverse.
  float Feed(float value, bool forward);
  // Two bands of n values each into 2n outputs.
  void Synthesise(const float* low, const float* high, int n, float* out);
  // 2n inputs into two bands of n values each.
  void Analyse(const float* in, int n, float* low, float* high);

 private:
  static constexpr int kMaxLine = 32;
  const float* c_ = nullptr;
  int m_ = 0;
  float line_[kMaxLine];
  int at_ = 0;
};

// A circular buffer per band group; a half's values are read back starting
// at the oldest value held, which delays the band by (size - values per half).
class GroupBuffer {
 public:
  void Setup(int size) { size_ = size; }
  void Reset();
  void Write(const float* values, int n);
  void ReadOldest(float* values, int n) const;

 private:
  static constexpr int kMaxSize = 101;
  float values_[kMaxSize];
  int size_ = 0;
  int at_ = 0;
};

class SubbandDecoder {
 public:
  static constexpr float kOutputGain = 0.25f;  // level 0.25 x volume 1

  SubbandDecoder();
  void Reset();

  // Decodes a frame of `word_count` words into 512 samples. Returns 512, or
  // 0 when the word count is outside 1 to 64 or an allocation field is out
  // of range; a refused frame leaves the decoder's state as it was.
  int subband_decode_frame(const uint32_t* words, int word_count, float* out);

 private:
  void SynthesiseHalf(float* out);

  SubbandStage stages_[6];
  GroupBuffer groups_[kSubbandGroups];
};

// The automatic level control at the encoder's input.
class LevelControl {
 public:
  static constexpr float kUpperGain = 7.0793f;
  static constexpr float kLowerGain = 0.0070793f;

  LevelControl() { Reset(); }
  void Reset();
  // Runs over 256 samples in place (the output lags the input by 8 samples);
  // returns the half's peak input magnitude times 0.631, as an integer.
  int subband_level_control(float* samples);
  float gain() const { return gain_; }

 private:
  float gain_;
  float delay_[8];
  int at_;
};

class SubbandEncoder {
 public:
  static constexpr float kInputGain = 5.81f;
  static constexpr int kMaxFrameBits = kSubbandMaxWords * 32;

  SubbandEncoder();
  void Reset();

  // Encodes 512 samples into a frame. Returns its word count, or 0 when it
  // needs more than `capacity` words.
  int subband_encode_frame(const float* samples, int capacity, uint32_t* out);

  LevelControl& level_control() { return level_; }

 private:
  void EncodeHalf(const float* samples, uint32_t* bits, int* position);

  LevelControl level_;
  SubbandStage stages_[6];
  GroupBuffer groups_[kSubbandGroups];
};

// Quantises one block of 23 coefficients (groups in order) and appends its
// bits; exposed for tests. Returns the bits written.
int subband_quantise_block(const float* coefficients, uint32_t* bits, int* position);

}  // namespace nim::codec
