#pragma once
// Format 20, the voice-mail system's block-structured voice format: 4,096-byte
// voice blocks, each a 142-byte header and up to 64 subband frames, grouped
// by four. The reader takes the data word by word, as the decode loop hands
// it over, and queues the decoded samples; the writer collects samples into
// frames, blocks and groups and hands the groups out 256 bytes at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "messaging/codec/pending_samples.h"
#include "messaging/codec/subband_codec.h"

namespace nim::codec {

// The block layout (little-endian numbers, offsets in bytes).
namespace voice_block {
constexpr int kBytes = 4096;
constexpr int kHeaderBytes = 142;
constexpr int kMaxDataBytes = kBytes - kHeaderBytes;  // 3954
constexpr int kMaxFrames = 64;
constexpr int kMaxSilences = 6;
constexpr int kBlocksPerGroup = 4;
constexpr int kAudioUnitsPerFrame = 128;  // units of 4 samples
constexpr int kSamplesPerUnit = 4;

constexpr int kGroupSize = 0;        // 2: first block of a group: its size in bytes
constexpr int kGroupNumber = 2;      // 2: first block of a group
constexpr int kFinalFlag = 6;        // 1: first block of the last group: 1
constexpr int kDurationCode = 7;     // 1: first block of the last group
constexpr int kGroupAudio = 12;      // 4: first block of a group: sum of its blocks' audio lengths
constexpr int kAudioLength = 24;     // 4: in units of 4 samples
constexpr int kNextBlock = 28;       // 2: 4096 when a block follows, else 0
constexpr int kSilenceAndMore = 30;  // 2: bits 0-9 leading silence (32 samples), bit 10 another block follows
constexpr int kZeroByte = 32;        // 1: 0
constexpr int kDataEnd = 34;         // 2: data length + 142
constexpr int kDataLength = 36;      // 2
constexpr int kSequence = 44;        // 1
constexpr int kSilenceCount = 46;    // 1
constexpr int kFrameCount = 47;      // 1
constexpr int kSilences = 48;        // 6 x 5: position (2), unused (1), length (2), units of 4 samples
constexpr int kFrameLengths = 78;    // 64 x 1, in bytes
constexpr uint16_t kMoreFollows = 0x400;
}  // namespace voice_block

// The one-byte duration code of a recording of `audio_units` units of 4
// samples: whole seconds up to 60, then coarser steps, 255 above two hours.
uint8_t duration_code(uint32_t audio_units);

// State 11 of the stream decoder: reads voice blocks from the data word by
// word and queues their samples. A block with an invalid header is dropped
// whole and reading goes on with the next block; a frame or silence
// descriptor that does not fit its block yields nothing.
class SubbandBlockReader {
 public:
  // Silence is queued only while fewer samples than this are waiting.
  static constexpr int kSilenceBacklog = 8192;
  static constexpr int kSilenceStep = 128;

  SubbandBlockReader() { Reset(); }
  void Reset();

  // Takes the next word; `n` is the decode loop's byte counter, which the
  // loop raises by 2 after every word.
  void Feed(uint16_t word, int32_t& n, PendingSamples& pending);

  // Frames and silence descriptors dropped as malformed, blocks dropped for
  // their header.
  long dropped_items() const { return dropped_items_; }
  long dropped_blocks() const { return dropped_blocks_; }

 private:
  struct Silence {
    int position;  // units of 4 samples
    int length;
    bool usable;
  };
  bool ReadHeader();
  // Runs one due item (a silence or a frame); false when none is due.
  bool RunDueItem(int32_t& n, PendingSamples& pending, bool block_complete);
  void RunFrame(PendingSamples& pending);
  void RunSilence(const Silence& silence, PendingSamples& pending);

  uint8_t block_[voice_block::kBytes];
  int position_;
  bool skipping_;
  int data_length_;
  int frame_count_;
  int silence_count_;
  Silence silences_[voice_block::kMaxSilences];
  int frame_index_;
  int silence_index_;
  int data_offset_;
  int audio_position_;
  long dropped_items_ = 0;
  long dropped_blocks_ = 0;
  SubbandDecoder decoder_;
};

// The recording side of format 20: samples in, groups of voice blocks out.
class SubbandBlockWriter {
 public:
  static constexpr int kFramesPerBlock = 19;
  static constexpr int kDeliveryBytes = 256;

  SubbandBlockWriter() { Reset(); }
  void Reset();

  // Appends `count` samples (0 to 192) and encodes every whole frame. With
  // `input_ended` the samples left over are completed with silence into a
  // last frame and the last group is finished (once). Then, when 256 bytes
  // of finished groups are waiting, they are written to `out` and 256 is
  // returned; else 0.
  int Write(const float* samples, int count, bool input_ended, uint8_t* out);

  // Input samples not yet coded in a frame.
  int pending_samples() const { return input_count_; }
  // Encoded bytes not yet handed out, finished or not.
  size_t pending_bytes() const;

 private:
  void EncodeFrame();
  void CloseBlock();
  void FinishGroup(bool last);
  void ClearGroup();
  uint8_t* Block(int index) { return group_[index]; }

  float input_[kSubbandFrameSamples + 192];
  int input_count_;
  uint8_t group_[voice_block::kBlocksPerGroup][voice_block::kBytes];
  int block_frames_[voice_block::kBlocksPerGroup];
  int current_block_;
  bool end_written_;
  uint32_t total_units_;
  uint16_t group_number_;
  uint8_t sequence_;
  std::vector<uint8_t> output_;
  size_t delivered_;
  SubbandEncoder encoder_;
};

}  // namespace nim::codec
