/*
 * Turns 16-bit words into samples through a state machine in which the current state decides what
 * the next word means. Handle acts on the word and returns the following state, while ready_
 * counts the samples waiting in samples_ for Take. ADPCM words append there; CELP frames, plain
 * samples and queued blocks deliver 192 samples at once. Step advances byte_counter_ by 2 after
 * each word, so a handler that zeroes it sees 2 on the next word, and the packet limits rely on
 * that.
 */
#include "messaging/codec/stream_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nim::codec {

namespace {

// Field layout of the ADPCM word's bytes, by field index.
struct FieldLayout {
  uint8_t mask;
  int shift;
  int width;
};
// Fields 0 and 5 have width 0 and take no bits from the byte; Dequantise gives 0 for them.
constexpr FieldLayout kFields[6] = {{0, 0, 0}, {0xF0, 4, 4}, {0xF0, 4, 4}, {0x03, 0, 2}, {0x0C, 2, 2}, {0, 0, 0}};

constexpr int kSteps[64] = {
    0,    8,    9,    11,   12,   13,   15,   17,   19,   21,   24,   26,   29,   33,   37,   41,
    46,   51,   57,   64,   72,   80,   90,   100,  112,  125,  140,  158,  174,  195,  218,  245,
    273,  303,  341,  381,  420,  482,  529,  585,  655,  745,  819,  910,  1024, 1170, 1365, 1489,
    1638, 1820, 2048, 2341, 2731, 2731, 3277, 4096, 4096, 5461, 5461, 5461, 8192, 8192, 8192, 8192};

constexpr float kFilterA[16] = {0.0006506466f, -0.001260115f, 0.001427205f, -0.0001721903f,
                                -0.004109416f, 0.01446881f,   -0.03924491f, 0.1284651f,
                                0.4664583f,    -0.09980011f,  0.0529093f,   -0.03115532f,
                                0.01788195f,   -0.009363633f, 0.004158124f, -0.001350848f};
constexpr float kFilterB[8] = {0.006525666f, 0.00199115f, -0.0262756f,  0.1178666f,
                               0.4721122f,   -0.0992955f, 0.04647684f, -0.02048751f};

constexpr float kOutputScale = 0.3f;
constexpr float kLevelLow = -32.0f, kLevelHigh = 31.0f;

// y(t) = sum over j of c[n-1-j] x(t-j); `line` holds the n-1 past inputs,
// newest first. `reversed` runs the filter with its coefficients reversed.
template <int N>
float Fir(const float (&c)[N], bool reversed, float* line, float x) {
  auto coefficient = [&](int i) { return reversed ? c[N - 1 - i] : c[i]; };
  float y = coefficient(N - 1) * x;
  for (int j = 1; j < N; ++j) y += coefficient(N - 1 - j) * line[j - 1];
  for (int j = N - 2; j > 0; --j) line[j] = line[j - 1];
  line[0] = x;
  return y;
}

int16_t Signed16(uint16_t word) { return static_cast<int16_t>(word); }

}  // namespace

// Mu-law expansion with the bits in reverse order: the byte is complemented and mirrored, then
// split into sign, 3-bit segment and 4-bit mantissa. For example 0xFF gives 0, 0x7F gives (35 -
// 33) / 2 = 1, and 0x00 gives -(63 * 128 - 33) / 2 = -4015.5.
float expand_level(uint8_t byte) {
  uint8_t complemented = static_cast<uint8_t>(~byte);
  uint8_t c = 0;
  for (int i = 0; i < 8; ++i) {
    if (complemented & (1u << i)) c = static_cast<uint8_t>(c | (0x80u >> i));
  }
  const float magnitude = (static_cast<float>((2 * (c & 0x0F) + 33) << ((c >> 4) & 7)) - 33.0f) * 0.5f;
  return (c & 0x80) ? -magnitude : magnitude;
}

// A value comes back nine pushes after it went in; after a reset the first nine results are 0.
float AdpcmDecoder::Delay9::Push(float x) {
  const float old = values[at];
  values[at] = x;
  at = (at + 1) % 9;
  return old;
}

void AdpcmDecoder::Reset() {
  for (float& l : level_) l = kLevelLow;
  std::memset(line_a_, 0, sizeof line_a_);
  std::memset(line_a_reversed_, 0, sizeof line_a_reversed_);
  std::memset(line_b_, 0, sizeof line_b_);
  std::memset(line_b_reversed_, 0, sizeof line_b_reversed_);
  for (Delay9* d : {&d2_, &d3_, &d4_}) {
    std::memset(d->values, 0, sizeof d->values);
    d->at = 0;
  }
  u_ = v_ = q_ = r_ = s_ = t_ = 0.0f;
  for (float& p : p_) p = 0.0f;
  // The register must not start at 0, because its feedback would then keep it at 0 for good.
  noise_register_ = 1;
  noise_filter_ = 0.0f;
  noise_level_ = kDefaultNoiseLevel;
  dropped_ = 0;
}

// Codes are offset by half their range, so a 4-bit 8 means +0.5 step and 7 means -0.5 step. The
// step comes from the level before this code changes it. From the reset level of -32 the step is
// 0, so code 15 yields 0 but raises the level to -25.89; the same code next uses index 6, step 15,
// and yields 7.5 * 15 = 112.5.
float AdpcmDecoder::Dequantise(int field, int code) {
  const int width = kFields[field].width;
  if (width == 0) return 0.0f;
  const int half = 1 << (width - 1);
  const int a = code - half;
  float& level = level_[field];
  const int index = std::clamp(static_cast<int>(std::lround(level)), -32, 31) + 32;
  const float value = (static_cast<float>(a) + 0.5f) * static_cast<float>(kSteps[index]);
  // Outer codes are 0 to 3 and 12 to 15 for 4 bits, 0 and 3 for 2 bits. They raise the level and
  // inner codes lower it. The factor 0.98 also shrinks any level error left by a damaged word.
  const bool outer = std::abs(2 * a + 1) > half;
  const float increment = width == 4 ? (outer ? 5.47f : -1.27f) : (outer ? 4.88f : -0.98f);
  level = std::clamp(0.98f * level + increment, kLevelLow, kLevelHigh);
  return value;
}

float AdpcmDecoder::NoiseSample() {
  const float sign = (noise_register_ & 1u) ? noise_level_ : -noise_level_;
  // The two weights add up to 1, so the filtered noise never exceeds the largest level fed in.
  noise_filter_ = 0.624f * noise_filter_ + 0.376f * sign;
  noise_register_ = (noise_register_ >> 1) + (((noise_register_ & 1u) ^ ((noise_register_ >> 7) & 1u)) << 17);
  return noise_filter_;
}

void AdpcmDecoder::Emit(float value, float* out, int* count) {
  // The noise generator advances for dropped samples too.
  const float sample = value + NoiseSample();
  if (dropped_ < kStartupDrop) {
    ++dropped_;
    return;
  }
  out[(*count)++] = sample * kOutputScale;
}

// Produces eight samples per word, four from each byte, the high byte first; fewer reach out while
// the start-up drop lasts. Sums of two branches go through a filter with its coefficients forward
// and differences through the reversed one, each with its own delay line. The assignments are
// order-dependent: a branch value is read by its filter before the next one overwrites it.
void AdpcmDecoder::decode_adpcm_word(uint16_t word, float* out, int* count) {
  const uint8_t hi = static_cast<uint8_t>(word >> 8), lo = static_cast<uint8_t>(word & 0xFF);
  auto field = [this](uint8_t byte, int index) {
    return Dequantise(index, (byte & kFields[index].mask) >> kFields[index].shift);
  };
  auto a = [this](float x) { return Fir(kFilterA, false, line_a_, x); };
  auto a_rev = [this](float x) { return Fir(kFilterA, true, line_a_reversed_, x); };
  auto b = [this](int line, float x) { return Fir(kFilterB, false, line_b_[line], x); };
  auto b_rev = [this](int line, float x) { return Fir(kFilterB, true, line_b_reversed_[line], x); };
  // Each byte's synthesis ends alike: three samples out, fields 4, 3 and 5
  // of the byte into the delay lines.
  auto second_half = [&](uint8_t byte) {
    Emit(a((v_ + u_) * 2), out, count);
    v_ = b_rev(1, (p_[2] - p_[3]) * 2);
    s_ = d3_.Push(field(byte, 4));
    u_ = q_;
    Emit(a_rev((q_ - v_) * 2), out, count);
    q_ = b(0, (p_[1] + p_[0]) * 2);
    p_[1] = d2_.Push(field(byte, 3));
    p_[0] = r_;
    Emit(a((v_ + u_) * 2), out, count);
    v_ = b(1, (p_[3] + p_[2]) * 2);
    p_[2] = d4_.Push(field(byte, 5));
    u_ = q_;
    p_[3] = s_;
  };

  Emit(a_rev((u_ - v_) * 2), out, count);
  q_ = b_rev(0, (p_[0] - p_[1]) * 2);
  r_ = b_rev(2, (p_[4] - p_[5]) * 2);
  // The high byte's field waits in t_ because both filters on p_[4] and p_[5] must run on the old
  // pair before it is replaced.
  t_ = field(hi, 1);
  second_half(hi);
  Emit(a_rev((q_ - v_) * 2), out, count);
  q_ = b_rev(0, (p_[0] - p_[1]) * 2);
  r_ = b(2, (p_[5] + p_[4]) * 2);
  p_[4] = t_;
  p_[5] = field(lo, 2);
  second_half(lo);
}

void StreamDecoder::Reset() {
  state_ = kSeekSync;
  byte_counter_ = 0;
  ready_ = 0;
  frame_fill_ = 0;
  silence_countdown_ = 0;
  collected_count_ = 0;
  adpcm_.Reset();
  celp_.celp_reset();
  cvsd_started_ = false;
  cvsd_.Reset();
  block_reader_.Reset();
  pending_.Clear();
}

void StreamDecoder::Take(int count) {
  count = std::min(count, ready_);
  // Source and destination can overlap, hence memmove.
  std::memmove(samples_, samples_ + count, static_cast<size_t>(ready_ - count) * sizeof(float));
  ready_ -= count;
}

bool StreamDecoder::Step(uint16_t word) {
  const int handled = state_;
  state_ = Handle(word);
  byte_counter_ += 2;
  return handled == kSilenceDescriptor;
}

void StreamDecoder::StoreFrameWord(uint16_t word) {
  frame_[frame_fill_++] = static_cast<uint8_t>(word & 0xFF);
  frame_[frame_fill_++] = static_cast<uint8_t>(word >> 8);
  // The fill grows by two, so this equality test needs an even kFrameBytes.
  if (frame_fill_ == kFrameBytes) {
    DecodeCelpFrame();
    frame_fill_ = 0;
  }
}

void StreamDecoder::DecodeCelpFrame() {
  // The frame's samples replace whatever the buffer held.
  celp_.DecodeFrame(frame_, samples_);
  ready_ = kFrameSamples;
}

void StreamDecoder::FeedPlain(float sample) {
  collected_[collected_count_++] = sample;
  if (collected_count_ == kFrameSamples) {
    std::memcpy(samples_, collected_, sizeof collected_);
    ready_ = kFrameSamples;
    collected_count_ = 0;
  }
}

void StreamDecoder::HandOver() {
  // Waits until samples_ is empty, since the queue's frame would overwrite samples not yet taken.
  if (ready_ == 0 && pending_.HandOver(samples_)) ready_ = kFrameSamples;
}

void StreamDecoder::FeedCvsd(uint16_t word) {
  int32_t& n = byte_counter_;
  if (!cvsd_started_) {
    cvsd_started_ = true;
    cvsd_.Reset();
  }
  // Each word lands at n / 2; word 0 is never decoded. A counter outside the
  // collection (the state entered mid-stream) starts a new one.
  if (n < 0 || n / 2 >= kCvsdWords) n = 0;
  cvsd_words_[n / 2] = word;
  // The word after a finished block finds n = 2 and lands at index 1, so the block is complete
  // when n reaches kCvsdBlockBytes.
  if (n > kCvsdBlockBytes - 1) {
    uint8_t bytes[kCvsdBlockBytes];
    for (int i = 0; i < kCvsdBlockBytes / 2; ++i) {
      bytes[2 * i] = static_cast<uint8_t>(cvsd_words_[i + 1] & 0xFF);
      bytes[2 * i + 1] = static_cast<uint8_t>(cvsd_words_[i + 1] >> 8);
    }
    n = 0;
    // Only a caller that never takes its samples can fill the queue.
    if (pending_.room() < kFrameSamples) return;
    int count = kCvsdBlockBytes;
    float* out = pending_.Reserve(kFrameSamples);
    const int written = cvsd_.cvsd_decode(bytes, &count, out, 0);
    for (int i = 0; i < written; ++i) out[i] *= kCvsdSampleScale;
    pending_.Commit(written);
  }
}

int StreamDecoder::CelpFrameWord(uint16_t word) {
  const uint8_t lo = static_cast<uint8_t>(word & 0xFF), hi = static_cast<uint8_t>(word >> 8);
  int32_t& n = byte_counter_;
  // A sync word counts only between frames, because the same value may occur inside a frame's
  // data.
  if (word == kSync && frame_fill_ == 0) {
    n = 0;
    return kPacketHeader;
  }
  // The first word after a header sees n = 2, so the values 2 to 192 admit 96 words, or 192 bytes.
  if (n < 194) {
    StoreFrameWord(word);
    return kCelpFrames;
  }
  if (word == kSync && n == 194) return kCelpFrames;
  frame_fill_ = 0;
  if (lo == 0x20) {
    n = 0;
    return kAdpcmRun;
  }
  if (lo == 0x40) {
    if (hi != 0) return kCelpReset;
    n = 0;
    return kCelpFrames;
  }
  n = 0;
  return kSeekSync;
}

int StreamDecoder::Handle(uint16_t word) {
  const uint8_t lo = static_cast<uint8_t>(word & 0xFF), hi = static_cast<uint8_t>(word >> 8);
  int32_t& n = byte_counter_;
  switch (state_) {
    case kSeekSync:
      frame_fill_ = 0;
      return word == kSync ? kPacketHeader : kSeekSync;
    case kPacketHeader:
      frame_fill_ = 0;
      if (lo == 0x01) {
        n = 0;
        return kSilenceDescriptor;
      }
      if (lo == 0x20) {
        n = 0;
        // ADPCM output appends at ready_, so the run starts with an empty buffer.
        ready_ = 0;
        return kAdpcmRun;
      }
      if (lo == 0x40) {
        if (hi != 0) return kCelpReset;
        n = 0;
        return kCelpFrames;
      }
      return kSeekSync;
    case kSilenceDescriptor:
      // Each unit of the low byte is ten decoding steps: 3 gives 30 steps, or 240 samples. Step
      // has the descriptor word presented again, so it drives the first of them.
      silence_countdown_ = 10 * lo;
      adpcm_.set_noise_level(expand_level(hi));
      return kSilence;
    case kSilence:
      --silence_countdown_;
      // The incoming word only paces the silence. In 0x8A8A each coded field holds its smallest
      // positive code, an inner one, so the levels sink to -32, where the step is 0, and only the
      // noise remains.
      adpcm_.decode_adpcm_word(0x8A8A, samples_, &ready_);
      if (silence_countdown_ <= 0) {
        adpcm_.set_noise_level(AdpcmDecoder::kDefaultNoiseLevel);
        return kAdpcmRun;
      }
      return kSilence;
    case kSkipCelp:
      // A CELP packet met during an ADPCM run is passed over; decoding resumes at the next packet
      // if its header is a CELP one.
      if (n < 194) return kSkipCelp;
      if (word == kSync && n == 194) return kHeaderAfterSkip;
      n = 0;
      return kSeekSync;
    case kHeaderAfterSkip:
      if (lo != 0x40) {
        n = 0;
        return kSeekSync;
      }
      if (hi == 0) {
        n = 0;
        return kCelpFrames;
      }
      return hi == 1 ? kCelpReset : kSeekSync;
    case kCelpFrames:
      return CelpFrameWord(word);
    case kAdpcmRun:
      // With n zeroed at the run's header, a sync is recognised in the first 249 words; later the
      // same value is decoded as data.
      if (word == kSync && n < 500) return kHeaderInRun;
      adpcm_.decode_adpcm_word(word, samples_, &ready_);
      return kAdpcmRun;
    case kHeaderInRun:
      if (lo == 0x01) {
        n = 0;
        return hi == 1 ? kSilenceDescriptor : kSeekSync;
      }
      if (lo == 0x20) {
        n = 0;
        return hi == 0 ? kAdpcmRun : kSeekSync;
      }
      if (lo == 0x40) {
        n = 0;
        return kSkipCelp;
      }
      return kSeekSync;
    case kCelpReset:
      // The word that arrives in this state is used up by the reset; frame data starts with the
      // next one.
      celp_.celp_reset();
      n = 0;
      return kCelpFrames;
    case kPcm16:
      // Formats 3 and 14 hold signed samples; the codec's scale is the
      // 16-bit one divided by 32, as the encoder reads them.
      FeedPlain(static_cast<float>(Signed16(word)) * 0.03125f);
      n = 0;
      return kPcm16;
    case kPcm8:
      // Unsigned 8-bit samples centre on 128, and 0 becomes -1024, the same as -32768 * 0.03125
      // for 16-bit input.
      FeedPlain(static_cast<float>((static_cast<int>(lo) - 128) * 8));
      FeedPlain(static_cast<float>((static_cast<int>(hi) - 128) * 8));
      n = 0;
      return kPcm8;
    case kPcm8Pairs:
      // Averages the two samples of a word into one, halving the sample count.
      FeedPlain(static_cast<float>((static_cast<int>(lo) - 128) * 8 + (static_cast<int>(hi) - 128) * 8) * 0.5f);
      n = 0;
      return kPcm8Pairs;
    case kCvsd:
      FeedCvsd(word);
      HandOver();
      return kCvsd;
    case kSubband:
      block_reader_.Feed(word, n, pending_);
      // One word can queue many frames but hands over at most one, so the rest drain on later
      // words.
      HandOver();
      return kSubband;
    default:
      return state_;
  }
}

}  // namespace nim::codec
