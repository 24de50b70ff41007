#pragma once
// The parser of the voice-mail system's packet stream and the plain-sample
// feeders: a table of 15 handlers, each taking one 16-bit little-endian word
// of the data and returning the next state. Handlers append decoded samples
// to one buffer; the decode loop takes them 192 at a time. Also the
// sub-band ADPCM word decoder of the stream's ADPCM runs, with its
// comfort-noise generator, and the feeds of the CVSD stream (format 21) and
// the voice blocks (format 20), whose samples queue until the loop takes them.
#include <cstdint>

#include "messaging/codec/celp_constants.h"
#include "messaging/codec/celp_decoder.h"
#include "messaging/codec/cvsd.h"
#include "messaging/codec/pending_samples.h"
#include "messaging/codec/voice_blocks.h"

namespace nim::codec {

// The comfort-noise level a silence descriptor's high byte stands for.
float expand_level(uint8_t byte);

// The sub-band ADPCM decoder: each word gives 8 samples through a tree of
// half-band filters, with comfort noise added and the first 144 results
// after a reset dropped.
class AdpcmDecoder {
 public:
  static constexpr float kDefaultNoiseLevel = 24.5f;
  static constexpr int kStartupDrop = 144;

  AdpcmDecoder() { Reset(); }
  void Reset();

  // Decodes one word; appends the samples that are not dropped at
  // out[*count] and advances *count (at most 8 per word).
  void decode_adpcm_word(uint16_t word, float* out, int* count);

  void set_noise_level(float level) { noise_level_ = level; }
  float noise_level() const { return noise_level_; }

 private:
  float Dequantise(int field, int code);
  float NoiseSample();
  void Emit(float value, float* out, int* count);

  float level_[6];
  float line_a_[15], line_a_reversed_[15];
  float line_b_[3][7], line_b_reversed_[3][7];
  // A push returns the value pushed 9 pushes earlier.
  struct Delay9 {
    float values[9];
    int at;
    float Push(float x);
  };
  Delay9 d2_, d3_, d4_;
  float u_, v_, p_[6], q_, r_, s_, t_;
  uint32_t noise_register_;
  float noise_filter_;
  float noise_level_;
  int dropped_;
};

class StreamDecoder {
 public:
  // The states, as the table numbers them.
  enum State {
    kSeekSync = 0, kPacketHeader = 1, kSilenceDescriptor = 2, kSilence = 3, kSkipCelp = 4, kHeaderAfterSkip = 5,
    kCelpFrames = 6, kAdpcmRun = 7, kHeaderInRun = 8, kCelpReset = 9, kCvsd = 10, kSubband = 11,
    kPcm16 = 12, kPcm8 = 13, kPcm8Pairs = 14,
  };
  static constexpr int kStateCount = 15;
  static constexpr uint16_t kSync = 0xFFAA;
  // Room for a frame plus the 8 samples one more ADPCM word adds.
  static constexpr int kBufferSamples = kFrameSamples + 8;

  StreamDecoder() { Reset(); }

  // State 0, counters and every decoder memory cleared.
  void Reset();

  // Runs the current state's handler on the word and adds 2 to the byte
  // counter. True when the word must be handed to the next state as well
  // (after a silence descriptor).
  bool Step(uint16_t word);

  int state() const { return state_; }
  void set_state(int state) { state_ = state; }
  int32_t byte_counter() const { return byte_counter_; }

  // Samples ready in the buffer, the oldest first.
  const float* samples() const { return samples_; }
  int ready() const { return ready_; }
  // Removes the first `count` ready samples (the rest move up).
  void Take(int count);
  void ClearReady() { ready_ = 0; }

  CelpDecoder& celp() { return celp_; }

  // The CVSD feed collects 36 words after a first one that is not decoded.
  static constexpr int kCvsdWords = 37;
  static constexpr int kCvsdBlockBytes = 72;

 private:
  int Handle(uint16_t word);
  int CelpFrameWord(uint16_t word);
  void StoreFrameWord(uint16_t word);
  void DecodeCelpFrame();
  void FeedPlain(float sample);
  void FeedCvsd(uint16_t word);
  // The output-block hand-over: 192 queued samples become ready.
  void HandOver();

  int state_;
  int32_t byte_counter_;
  float samples_[kBufferSamples];
  int ready_;
  uint8_t frame_[kFrameBytes];
  int frame_fill_;
  int silence_countdown_;
  float collected_[kFrameSamples];
  int collected_count_;
  AdpcmDecoder adpcm_;
  CelpDecoder celp_;
  bool cvsd_started_;
  uint16_t cvsd_words_[kCvsdWords];
  CvsdCodec cvsd_;
  SubbandBlockReader block_reader_;
  PendingSamples pending_;
};

}  // namespace nim::codec
