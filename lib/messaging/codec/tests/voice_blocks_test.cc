#include "messaging/codec/voice_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "signals.h"

namespace nim::codec {
namespace {

using namespace voice_block;

uint32_t Get16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (Get16(p + 2) << 16); }
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

TEST(VoiceBlocks, DurationCodes) {
  const struct {
    uint32_t seconds;
    uint8_t code;
  } cases[] = {{3, 3}, {60, 60}, {61, 0x4C}, {400, 0x8D}, {1800, 0xBC}, {7200, 0xFC}, {7201, 255}};
  for (const auto& c : cases) EXPECT_EQ(duration_code(c.seconds * 2000), c.code) << c.seconds;
  EXPECT_EQ(duration_code(2999), 1) << "whole seconds, rounded";
  EXPECT_EQ(duration_code(3000), 2);
}

// A speech-like signal of `frames` frames.
std::vector<float> Signal(int frames) {
  const std::vector<double> voiced = testing::Voiced(static_cast<size_t>(frames) * kSubbandFrameSamples, 61, 900);
  return std::vector<float>(voiced.begin(), voiced.end());
}

// Feeds the writer as the encode loop does (192 samples a call, then the
// end of input) and collects what it hands out, checking it comes 256 bytes
// at a time.
std::vector<uint8_t> Record(const std::vector<float>& samples) {
  SubbandBlockWriter writer;
  std::vector<uint8_t> out;
  uint8_t chunk[256];
  auto take = [&](int delivered) {
    EXPECT_TRUE(delivered == 0 || delivered == 256) << delivered;
    out.insert(out.end(), chunk, chunk + delivered);
  };
  for (size_t at = 0; at < samples.size(); at += 192) {
    const int count = static_cast<int>(std::min<size_t>(192, samples.size() - at));
    take(writer.Write(samples.data() + at, count, false, chunk));
  }
  for (int delivered = 1; delivered != 0;) {
    delivered = writer.Write(nullptr, 0, true, chunk);
    take(delivered);
  }
  EXPECT_EQ(writer.pending_bytes(), 0u);
  return out;
}

bool HeaderValid(const uint8_t* block) {
  const uint32_t data_end = Get16(block + kDataEnd), length = Get16(block + kDataLength);
  return data_end == length + kHeaderBytes && length <= kMaxDataBytes && block[kFrameCount] <= kMaxFrames &&
         block[kSilenceCount] <= kMaxSilences && block[kZeroByte] == 0 &&
         (!(Get16(block + kSilenceAndMore) & kMoreFollows) || Get16(block + kNextBlock) >= data_end);
}

TEST(SubbandBlockWriter, FortyFramesMakeOneGroupOfThreeBlocks) {
  const std::vector<uint8_t> out = Record(Signal(40));
  ASSERT_EQ(out.size(), 3u * kBytes);
  const uint8_t* first = out.data();
  EXPECT_EQ(Get16(first + kGroupSize), 3u * kBytes);
  EXPECT_EQ(Get16(first + kGroupNumber), 0u);
  EXPECT_EQ(Get32(first + kGroupAudio), 40u * 128);
  EXPECT_EQ(first[kFinalFlag], 1);
  EXPECT_EQ(first[kDurationCode], 3) << "2.56 s";
  const struct {
    int frames;
    uint32_t audio;
    bool more;
  } blocks[] = {{19, 2432, true}, {19, 2432, true}, {2, 256, false}};
  for (int b = 0; b < 3; ++b) {
    const uint8_t* block = out.data() + b * kBytes;
    EXPECT_TRUE(HeaderValid(block)) << b;
    EXPECT_EQ(block[kFrameCount], blocks[b].frames) << b;
    EXPECT_EQ(Get32(block + kAudioLength), blocks[b].audio) << b;
    EXPECT_EQ((Get16(block + kSilenceAndMore) & kMoreFollows) != 0, blocks[b].more) << b;
    EXPECT_EQ(Get16(block + kNextBlock), blocks[b].more ? 4096u : 0u) << b;
    EXPECT_EQ(Get16(block + kSilenceAndMore) & 0x3FF, 0u) << "no leading silence";
    EXPECT_EQ(block[kSequence], b);
    uint32_t data = 0;
    for (int f = 0; f < block[kFrameCount]; ++f) data += block[kFrameLengths + f];
    EXPECT_EQ(Get16(block + kDataLength), data) << b;
    if (b > 0) {
      EXPECT_EQ(Get16(block + kGroupSize), 0u) << "only the first block carries the group";
    }
  }
}

TEST(SubbandBlockWriter, TheEndAlwaysLandsInAGroupWithFrames) {
  // 76 frames fill a group exactly: it is still the last group.
  const std::vector<uint8_t> full = Record(Signal(76));
  ASSERT_EQ(full.size(), 4u * kBytes);
  EXPECT_EQ(full[kFinalFlag], 1);
  EXPECT_EQ(Get16(full.data() + kGroupSize), 4u * kBytes);
  EXPECT_EQ(Get16(full.data() + 3 * kBytes + kNextBlock), 0u);

  // One frame more starts a second group.
  const std::vector<uint8_t> more = Record(Signal(77));
  ASSERT_EQ(more.size(), 5u * kBytes);
  EXPECT_EQ(more[kFinalFlag], 0);
  EXPECT_EQ(Get16(more.data() + 3 * kBytes + kNextBlock), 4096u) << "the first group's last block has a successor";
  const uint8_t* second = more.data() + 4 * kBytes;
  EXPECT_EQ(Get16(second + kGroupNumber), 1u);
  EXPECT_EQ(Get16(second + kGroupSize), 1u * kBytes);
  EXPECT_EQ(Get32(second + kGroupAudio), 128u);
  EXPECT_EQ(second[kFinalFlag], 1);
  EXPECT_EQ(second[kDurationCode], duration_code(77 * 128));

  // Samples short of a frame at the end are completed with silence.
  const std::vector<float> signal = Signal(3);
  const std::vector<uint8_t> padded = Record(std::vector<float>(signal.begin(), signal.end() - 100));
  ASSERT_EQ(padded.size(), 1u * kBytes);
  EXPECT_EQ(padded[kFrameCount], 3);

  EXPECT_TRUE(Record({}).empty()) << "nothing recorded, nothing written";
}

// Reads data with the block reader as the decode loop feeds it, taking
// samples 192 at a time and the rest at the end.
std::vector<float> Read(const std::vector<uint8_t>& data, SubbandBlockReader* used = nullptr) {
  SubbandBlockReader local;
  SubbandBlockReader& reader = used != nullptr ? *used : local;
  PendingSamples pending;
  int32_t n = 0;
  std::vector<float> out;
  float block[kFrameSamples];
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    reader.Feed(static_cast<uint16_t>(data[i] | (data[i + 1] << 8)), n, pending);
    n += 2;
    while (pending.HandOver(block)) out.insert(out.end(), block, block + kFrameSamples);
  }
  out.insert(out.end(), pending.data(), pending.data() + pending.count());
  return out;
}

std::vector<std::vector<uint32_t>> EncodedFrames(int count) {
  const std::vector<float> signal = Signal(count);
  SubbandEncoder encoder;
  std::vector<std::vector<uint32_t>> frames;
  uint32_t words[kSubbandMaxWords];
  for (int f = 0; f < count; ++f) {
    const int n = encoder.subband_encode_frame(signal.data() + f * kSubbandFrameSamples, kSubbandMaxWords, words);
    frames.emplace_back(words, words + n);
  }
  return frames;
}

// What a fresh decoder makes of the frames, in order.
std::vector<float> Decoded(const std::vector<std::vector<uint32_t>>& frames) {
  SubbandDecoder decoder;
  std::vector<float> out;
  float samples[kSubbandFrameSamples];
  for (const auto& f : frames) {
    EXPECT_EQ(decoder.subband_decode_frame(f.data(), static_cast<int>(f.size()), samples), 512);
    out.insert(out.end(), samples, samples + kSubbandFrameSamples);
  }
  return out;
}

TEST(SubbandBlockReader, ReadsWhatTheWriterWrote) {
  // The writer's frames, taken back out of its blocks.
  const std::vector<uint8_t> data = Record(Signal(40));
  std::vector<std::vector<uint32_t>> frames;
  for (size_t b = 0; b < data.size(); b += kBytes) {
    const uint8_t* block = data.data() + b;
    size_t at = kHeaderBytes;
    for (int f = 0; f < block[kFrameCount]; ++f) {
      std::vector<uint32_t> words;
      for (int w = 0; w < block[kFrameLengths + f] / 4; ++w) words.push_back(Get32(block + at + 4 * static_cast<size_t>(w)));
      at += block[kFrameLengths + f];
      frames.push_back(words);
    }
  }
  ASSERT_EQ(frames.size(), 40u);
  EXPECT_EQ(Read(data), Decoded(frames));
}

// A block put together by hand: the frames, their length bytes (a length
// of -1 is the frame's own; the next frame starts after the length given),
// silence descriptors (position, length), and the data length when it is
// not where the frames end.
struct BlockLayout {
  std::vector<std::vector<uint32_t>> frames;
  std::vector<int> lengths;
  std::vector<std::pair<int, int>> silences;
  uint32_t leading_silence = 0;
  int data_length = -1;
};

std::vector<uint8_t> Build(const BlockLayout& layout) {
  std::vector<uint8_t> block(kBytes, 0);
  size_t at = kHeaderBytes;
  for (size_t f = 0; f < layout.frames.size(); ++f) {
    const int own = static_cast<int>(layout.frames[f].size() * 4);
    const int length = f < layout.lengths.size() && layout.lengths[f] >= 0 ? layout.lengths[f] : own;
    block[kFrameLengths + f] = static_cast<uint8_t>(length);
    for (size_t w = 0; w < layout.frames[f].size() && at + 4 * w + 4 <= kBytes; ++w) {
      Put16(block.data() + at + 4 * w, layout.frames[f][w] & 0xFFFF);
      Put16(block.data() + at + 4 * w + 2, layout.frames[f][w] >> 16);
    }
    at += static_cast<size_t>(length);
  }
  const uint32_t data = layout.data_length >= 0 ? static_cast<uint32_t>(layout.data_length)
                                              : static_cast<uint32_t>(std::min<size_t>(at, kBytes) - kHeaderBytes);
  uint32_t audio = 128 * static_cast<uint32_t>(layout.frames.size());
  for (size_t s = 0; s < layout.silences.size(); ++s) {
    uint8_t* d = block.data() + kSilences + 5 * s;
    Put16(d, static_cast<uint32_t>(layout.silences[s].first));
    Put16(d + 3, static_cast<uint32_t>(layout.silences[s].second));
    audio += static_cast<uint32_t>(layout.silences[s].second);
  }
  block[kFrameCount] = static_cast<uint8_t>(layout.frames.size());
  block[kSilenceCount] = static_cast<uint8_t>(layout.silences.size());
  Put16(block.data() + kDataLength, data);
  Put16(block.data() + kDataEnd, data + kHeaderBytes);
  Put16(block.data() + kAudioLength, audio & 0xFFFF);
  Put16(block.data() + kAudioLength + 2, audio >> 16);
  Put16(block.data() + kSilenceAndMore, layout.leading_silence);
  return block;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> blocks) {
  std::vector<uint8_t> out;
  for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(SubbandBlockReader, HeaderFramesAndSilences) {
  const auto frames = EncodedFrames(4);
  const auto& f0 = frames[0];
  const auto& f1 = frames[1];

  // An invalid header drops its whole block; the next block is read.
  std::vector<uint8_t> broken = Build({{f0, f1}});
  Put16(broken.data() + kDataEnd, Get16(broken.data() + kDataEnd) + 2);
  SubbandBlockReader reader;
  EXPECT_EQ(Read(Join({broken, Build({{f0, f1}})}), &reader), Decoded({f0, f1}));
  EXPECT_EQ(reader.dropped_blocks(), 1);

  // A length byte of 0 yields nothing; the next frame is read.
  EXPECT_EQ(Read(Build({{f0, {}, f1}, {-1, 0, -1}})), Decoded({f0, f1}));

  // A silence descriptor after the first frame: its zeros in between.
  std::vector<float> expected = Decoded({f0, f1});
  expected.insert(expected.begin() + 512, 1024, 0.0f);
  EXPECT_EQ(Read(Build({{f0, f1}, {}, {{128, 256}}})), expected);
  // Lengths count in whole steps of 8 units: 263 gives the same.
  EXPECT_EQ(Read(Build({{f0, f1}, {}, {{128, 263}}})), expected);

  // The leading silence of offset 30 is not produced.
  BlockLayout leading{{f0, f1}};
  leading.leading_silence = 5;
  EXPECT_EQ(Read(Build(leading)), Decoded({f0, f1}));

  // A block whose data runs to its last word: what is still due when the
  // block's last word arrives (here a silence after the last frame) is read
  // before the next block starts.
  std::vector<std::vector<uint32_t>> full_frames;
  for (int i = 0; i < 19; ++i) {
    std::vector<uint32_t> padded(frames[static_cast<size_t>(i % 4)]);
    padded.resize(52, 0);
    full_frames.push_back(padded);
  }
  std::vector<uint8_t> full = Build({full_frames, {}, {{19 * 128, 8}}});
  ASSERT_EQ(Get16(full.data() + kDataEnd), 4094u);
  std::vector<float> full_expected = Decoded(full_frames);
  full_expected.insert(full_expected.end(), 32, 0.0f);
  EXPECT_EQ(Read(full), full_expected);
}

TEST(SubbandBlockReader, MalformedPartsYieldNothingAndTheRestIsRead) {
  const auto frames = EncodedFrames(3);
  const auto &f0 = frames[0], &f1 = frames[1], &f2 = frames[2];
  std::vector<uint32_t> bad_allocation(f1);
  // The first block of the frame made explicit with m = 125.
  bad_allocation[0] = (bad_allocation[0] & ~0x1FFFF0u) | 0x0Fu | (125u << 13);

  const struct {
    const char* name;
    BlockLayout layout;
    std::vector<std::vector<uint32_t>> good;
    long dropped;
  } cases[] = {
      {"allocation m = 125", {{f0, bad_allocation, f2}}, {f0, f2}, 1},
      {"word count 0", {{f0, f1, f2}, {-1, 0, -1}}, {f0, f2}, 1},
      {"not whole words", {{f0, f1, f2}, {-1, 7, -1}}, {f0, f2}, 1},
      {"lengths summing past the data",
       {{f0, f1, f2}, {-1, -1, 252}, {}, 0, static_cast<int>(4 * (f0.size() + f1.size() + f2.size()))},
       {f0, f1},
       1},
      {"silence past the audio", {{f0, f1}, {}, {{128, 4000}}}, {f0, f1}, 1},
      {"silence behind the audio read", {{f0, f1}, {}, {{256, 8}, {64, 8}}}, {f0, f1}, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> block = Build(c.layout);
    if (std::string(c.name) == "silence past the audio") {
      // The header's audio length leaves the descriptor outside.
      Put16(block.data() + kAudioLength, 256);
    }
    SubbandBlockReader reader;
    std::vector<float> expected = Decoded(c.good);
    if (std::string(c.name) == "silence behind the audio read") expected.insert(expected.end(), 32, 0.0f);
    EXPECT_EQ(Read(block, &reader), expected) << c.name;
    EXPECT_EQ(reader.dropped_items(), c.dropped) << c.name;
  }
}

TEST(SubbandBlockReader, SilenceWaitsWhileManySamplesAreQueued) {
  const auto frames = EncodedFrames(1);
  // 65535 units would be 262,140 samples; only what fits below the backlog
  // of 8,192 is queued, in steps of 128.
  const std::vector<float> out = Read(Build({{frames[0]}, {}, {{0, 65535}}}));
  EXPECT_EQ(out.size(), 8192u + 512);
}

}  // namespace
}  // namespace nim::codec
