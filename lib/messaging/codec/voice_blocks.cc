/*
 * Reads and writes voice blocks, turning 4096-byte blocks into queued samples and samples back
 * into blocks. The reader stores each word in a block buffer, checks the header once it is
 * complete, then runs silences and frames in the order of their audio position, normally one per
 * word, with the rest at the block's end. The writer gathers samples into frames, frames into
 * blocks and blocks into a group of four, whose totals can be filled in only when the group is
 * finished. Finished groups wait in a byte queue that the caller drains 256 bytes per call.
 */
#include "messaging/codec/voice_blocks.h"

#include <algorithm>
#include <cstring>

#include "check/invariant.h"

namespace nim::codec {

using namespace voice_block;

namespace {

// Reading byte by byte gives little-endian values on every host and needs no alignment; the data
// area starts at 142, which is not a multiple of 4.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

}  // namespace

// The top two bits select the step (1, 5, 30 or 120 seconds) and the low six hold the rounded
// count, at most 60. At 2000 units per second, 180000 units are 90 seconds: (90 + 2) / 5 = 18, and
// 18 | 0x40 = 0x52.
uint8_t duration_code(uint32_t audio_units) {
  const uint32_t seconds = (audio_units + 1000) / 2000;
  if (seconds <= 60) return static_cast<uint8_t>(seconds);
  if (seconds <= 300) return static_cast<uint8_t>(((seconds + 2) / 5) | 0x40);
  if (seconds <= 1800) return static_cast<uint8_t>(((seconds + 15) / 30) | 0x80);
  if (seconds <= 7200) return static_cast<uint8_t>(((seconds + 60) / 120) | 0xC0);
  return 255;
}

// ---- reading ----

void SubbandBlockReader::Reset() {
  // The two dropped counters are left alone, so they add up across resets.
  std::memset(block_, 0, sizeof block_);
  position_ = 0;
  skipping_ = false;
  data_length_ = frame_count_ = silence_count_ = 0;
  frame_index_ = silence_index_ = data_offset_ = audio_position_ = 0;
  decoder_.Reset();
}

bool SubbandBlockReader::ReadHeader() {
  const int data_end = Get16(block_ + kDataEnd);
  data_length_ = Get16(block_ + kDataLength);
  frame_count_ = block_[kFrameCount];
  silence_count_ = block_[kSilenceCount];
  // These limits keep later indexing in bounds: 64 lengths from offset 78 end exactly at 142, and
  // the data ends by 4096. The counts are already stored when a check fails, so the caller must
  // set skipping_ to keep them from being used.
  if (data_end != data_length_ + kHeaderBytes || data_length_ > kMaxDataBytes || frame_count_ > kMaxFrames ||
      silence_count_ > kMaxSilences || block_[kZeroByte] != 0) {
    return false;
  }
  if ((Get16(block_ + kSilenceAndMore) & kMoreFollows) && Get16(block_ + kNextBlock) < data_end) return false;
  // A silence must lie inside the block's audio; one that does not is
  // skipped when its turn comes.
  const long audio = static_cast<long>(Get32(block_ + kAudioLength));
  for (int i = 0; i < silence_count_; ++i) {
    const uint8_t* d = block_ + kSilences + 5 * i;
    Silence& s = silences_[i];
    s.position = Get16(d);
    s.length = Get16(d + 3);
    s.usable = s.position + s.length <= audio;
  }
  return true;
}

void SubbandBlockReader::RunSilence(const Silence& silence, PendingSamples& pending) {
  // Lengths are cut to whole groups of 8 units, 32 samples each. A length of 20 gives 20 / 8 = 2
  // groups: 64 samples, and 16 units of audio position.
  int remaining = silence.length / 8 * 32;
  while (remaining > 0 && pending.count() < kSilenceBacklog) {
    const int step = std::min(kSilenceStep, remaining);
    const int written = subband_silence(step / 32, pending.Reserve(step));
    pending.Commit(written);
    remaining -= step;
  }
  // Advances by the whole silence even when the backlog limit cut the queued samples short, so
  // that later positions in the block still match.
  audio_position_ += silence.length / 8 * 8;
}

void SubbandBlockReader::RunFrame(PendingSamples& pending) {
  const int length = block_[kFrameLengths + frame_index_];
  const int start = data_offset_;
  // A frame yields samples only when it is a whole number of words and lies
  // inside the block's data; the next frame starts after it either way.
  if (length == 0 || length % 4 != 0 || start + length > data_length_) {
    ++dropped_items_;
    return;
  }
  uint32_t words[kSubbandMaxWords];
  const int word_count = length / 4;
  for (int i = 0; i < word_count; ++i) words[i] = Get32(block_ + kHeaderBytes + start + 4 * i);
  // Checked before decoding, because the decoder writes straight into the reserved space. A frame
  // without room is dropped and leaves the decoder's memory as it was.
  if (pending.room() < kSubbandFrameSamples) {
    ++dropped_items_;
    return;
  }
  const int written = decoder_.subband_decode_frame(words, word_count, pending.Reserve(kSubbandFrameSamples));
  if (written == 0) ++dropped_items_;
  pending.Commit(written);
}

bool SubbandBlockReader::RunDueItem(int32_t& n, PendingSamples& pending, bool block_complete) {
  while (silence_index_ < silence_count_) {
    const Silence& s = silences_[silence_index_];
    // A silence runs only when its position is reached exactly. One at 100 is passed over when the
    // first frame moves the position from 0 to 128, and is then dropped here.
    if (s.usable && s.position >= audio_position_) break;
    // Outside the audio, or behind what was already read: it can never be due.
    ++dropped_items_;
    ++silence_index_;
  }
  if (silence_index_ < silence_count_ && silences_[silence_index_].position == audio_position_) {
    RunSilence(silences_[silence_index_++], pending);
    return true;
  }
  if (frame_index_ >= frame_count_) return false;
  const int length = block_[kFrameLengths + frame_index_];
  // `n` counts the data bytes before the current word, so a 40-byte frame runs when the word after
  // it arrives. A frame that ends with the block has no such word, hence block_complete.
  if (!block_complete && n < length) return false;
  RunFrame(pending);
  // Subtracting keeps the bytes of the next frame that have already arrived. This also happens for
  // a dropped frame, so its successor is still found.
  n -= length;
  data_offset_ += length;
  audio_position_ += kAudioUnitsPerFrame;
  ++frame_index_;
  return true;
}

void SubbandBlockReader::Feed(uint16_t word, int32_t& n, PendingSamples& pending) {
  Put16(block_ + position_, word);
  const int at = position_;
  position_ += 2;
  const bool block_complete = position_ == kBytes;
  if (block_complete) position_ = 0;
  if (at <= kHeaderBytes) {
    // Held at 0 through the header, so that the loop's count starts with the first data word.
    n = 0;
    frame_index_ = silence_index_ = data_offset_ = audio_position_ = 0;
    if (at == 0) skipping_ = false;
    // The first data word is already stored here and the header is complete, so a silence at
    // position 0 can run on this same word.
    if (at == kHeaderBytes && !ReadHeader()) {
      // The rest of the block cannot be read without its header; the next
      // block starts at the block size, as blocks are written.
      skipping_ = true;
      ++dropped_blocks_;
    }
  }
  if (skipping_ || at < kHeaderBytes) return;
  RunDueItem(n, pending, false);
  // Every byte of the block is in: whatever is still due runs now, before
  // the next block's header resets the reading.
  if (block_complete) {
    while (RunDueItem(n, pending, true)) {
    }
  }
}

// ---- writing ----

void SubbandBlockWriter::Reset() {
  input_count_ = 0;
  total_units_ = 0;
  group_number_ = 0;
  sequence_ = 0;
  end_written_ = false;
  output_.clear();
  delivered_ = 0;
  encoder_.Reset();
  ClearGroup();
}

void SubbandBlockWriter::ClearGroup() {
  std::memset(group_, 0, sizeof group_);
  // An empty block already states a data end of 142, which matches its data length of 0.
  for (auto& block : group_) Put16(block + kDataEnd, kHeaderBytes);
  std::memset(block_frames_, 0, sizeof block_frames_);
  current_block_ = 0;
}

size_t SubbandBlockWriter::pending_bytes() const {
  int blocks = 0;
  // A started block counts as all 4096 bytes, since blocks are written whole however few frames
  // they hold.
  for (int i = 0; i < kBlocksPerGroup; ++i) blocks += block_frames_[i] > 0 ? 1 : 0;
  return output_.size() - delivered_ + static_cast<size_t>(blocks) * kBytes;
}

void SubbandBlockWriter::EncodeFrame() {
  // A group whose four blocks are full is held until the recording goes on,
  // so that the end of the recording always lands in a group with frames.
  if (current_block_ == kBlocksPerGroup) FinishGroup(false);
  uint8_t* block = Block(current_block_);
  uint32_t words[kSubbandMaxWords];
  const int word_count = encoder_.subband_encode_frame(input_, kSubbandMaxWords, words);
  const int bytes = 4 * word_count;
  int data_length = Get16(block + kDataLength);
  // A frame is at most 52 words (16 blocks of at most 104 bits), so nineteen
  // of them always fit the data area.
  NIM_ASSERT(word_count > 0 && data_length + bytes <= kMaxDataBytes);
  // Leaves before any header field changes, so the block stays consistent; Write removes the
  // frame's samples either way.
  if (word_count == 0 || data_length + bytes > kMaxDataBytes) return;
  for (int i = 0; i < word_count; ++i) Put32(block + kHeaderBytes + data_length + 4 * i, words[i]);
  block[kFrameLengths + block_frames_[current_block_]] = static_cast<uint8_t>(bytes);
  ++block_frames_[current_block_];
  block[kFrameCount] = static_cast<uint8_t>(block_frames_[current_block_]);
  data_length += bytes;
  Put16(block + kDataLength, static_cast<uint32_t>(data_length));
  Put16(block + kDataEnd, static_cast<uint32_t>(data_length + kHeaderBytes));
  Put32(block + kAudioLength, Get32(block + kAudioLength) + kAudioUnitsPerFrame);
  // Every block is marked as followed by another; FinishGroup clears the mark on the last one.
  Put16(block + kSilenceAndMore, Get16(block + kSilenceAndMore) | kMoreFollows);
  Put16(block + kNextBlock, kBytes);
  if (block_frames_[current_block_] == kFramesPerBlock) CloseBlock();
}

void SubbandBlockWriter::CloseBlock() {
  uint8_t* block = Block(current_block_);
  // The sequence number is one byte and wraps from 255 to 0.
  block[kSequence] = sequence_++;
  total_units_ += Get32(block + kAudioLength);
  ++current_block_;
}

void SubbandBlockWriter::FinishGroup(bool last) {
  // Closing a partly filled block adds its audio to total_units_, so this must come before the
  // duration code. The index test comes first because current_block_ may be 4.
  if (current_block_ < kBlocksPerGroup && block_frames_[current_block_] > 0) CloseBlock();
  int blocks = 0;
  uint32_t units = 0;
  while (blocks < kBlocksPerGroup && block_frames_[blocks] > 0) units += Get32(Block(blocks++) + kAudioLength);
  // A recording without frames produces no output at all, and uses up no group number.
  if (blocks == 0) {
    ClearGroup();
    return;
  }
  uint8_t* first = Block(0);
  Put16(first + kGroupSize, static_cast<uint32_t>(blocks * kBytes));
  Put16(first + kGroupNumber, group_number_++);
  Put32(first + kGroupAudio, units);
  if (last) {
    first[kFinalFlag] = 1;
    first[kDurationCode] = duration_code(total_units_);
    uint8_t* final_block = Block(blocks - 1);
    Put16(final_block + kSilenceAndMore, Get16(final_block + kSilenceAndMore) & ~kMoreFollows & 0xFFFF);
    Put16(final_block + kNextBlock, 0);
  }
  // Reclaims the queue once everything in it has been delivered, so that it does not grow with the
  // length of the recording.
  if (delivered_ == output_.size()) {
    output_.clear();
    delivered_ = 0;
  }
  for (int i = 0; i < blocks; ++i) output_.insert(output_.end(), Block(i), Block(i) + kBytes);
  ClearGroup();
}

int SubbandBlockWriter::Write(const float* samples, int count, bool input_ended, uint8_t* out) {
  if (count > 0 && !end_written_) {
    // Fewer samples than one frame remain between calls, so the 192 extra places always hold a
    // call's input; a larger count is cut to what fits.
    count = std::min(count, static_cast<int>(sizeof input_ / sizeof input_[0]) - input_count_);
    std::memcpy(input_ + input_count_, samples, sizeof(float) * static_cast<size_t>(count));
    input_count_ += count;
    while (input_count_ >= kSubbandFrameSamples) {
      EncodeFrame();
      input_count_ -= kSubbandFrameSamples;
      std::memmove(input_, input_ + kSubbandFrameSamples, sizeof(float) * static_cast<size_t>(input_count_));
    }
  }
  if (input_ended && !end_written_) {
    if (input_count_ > 0) {
      // The silence added here counts as audio, so the block lengths and the duration code include
      // it.
      std::fill(input_ + input_count_, input_ + kSubbandFrameSamples, 0.0f);
      EncodeFrame();
      input_count_ = 0;
    }
    FinishGroup(true);
    end_written_ = true;
  }
  // Blocks are 16 deliveries of 256 bytes, so no remainder gets stuck. After the end, the caller
  // goes on calling with a count of 0 until this returns 0; a full group takes 64 calls.
  if (output_.size() - delivered_ < static_cast<size_t>(kDeliveryBytes)) return 0;
  std::memcpy(out, output_.data() + delivered_, kDeliveryBytes);
  delivered_ += kDeliveryBytes;
  return kDeliveryBytes;
}

}  // namespace nim::codec
