#include "messaging/codec/frame_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "messaging/codec/voice_converter.h"
#include "signals.h"

namespace nim::codec {
namespace {

bool SameFields(const CelpFrameFields& x, const CelpFrameFields& y) {
  return std::memcmp(&x, &y, sizeof x) == 0;
}

TEST(FrameFormat, PackingThenUnpackingRandomFieldsIsTheIdentity) {
  std::mt19937 random(7);
  for (int round = 0; round < 500; ++round) {
    CelpFrameFields fields{};
    for (int s = 0; s < kSubframes; ++s) {
      fields.pitch_set[s] = static_cast<uint8_t>(random() % 64);
      fields.lag[s] = static_cast<uint8_t>(random() % 128);
    }
    for (int c = 0; c < kOrder; ++c) fields.reflection[c] = static_cast<uint8_t>(random() % (1u << kReflectionBits[c]));
    for (int v = 0; v < kVectorsPerFrame; ++v) fields.excitation[v] = static_cast<uint8_t>(random() % 64);
    uint8_t packed[kFrameBytes];
    PackFrame(fields, packed);
    CelpFrameFields back{};
    UnpackFrame(packed, back);
    ASSERT_TRUE(SameFields(fields, back)) << "round " << round;
    // And bytes to fields to bytes.
    uint8_t again[kFrameBytes];
    PackFrame(back, again);
    ASSERT_EQ(std::memcmp(packed, again, kFrameBytes), 0);
  }
}

// Worked by hand, least-significant bit first: pitch set 101010b fills bits
// 0-5 and lag 1010101b bits 6-12, so byte 0 = 01101010b = 0x6A and byte 1 =
// 00010101b = 0x15; the first reflection index 111111b sits at bits 52-57
// (0xF0 in byte 6, 0x03 in byte 7); the last excitation index 100001b at
// bits 378-383 (0x84 in byte 47).
TEST(FrameFormat, HandChosenFieldsGiveTheirBytes) {
  CelpFrameFields fields{};
  fields.pitch_set[0] = 0x2A;
  fields.lag[0] = 0x55;
  fields.reflection[0] = 0x3F;
  fields.excitation[47] = 0x21;
  uint8_t packed[kFrameBytes];
  PackFrame(fields, packed);
  uint8_t expected[kFrameBytes] = {};
  expected[0] = 0x6A;
  expected[1] = 0x15;
  expected[6] = 0xF0;
  expected[7] = 0x03;
  expected[47] = 0x84;
  for (int i = 0; i < kFrameBytes; ++i) EXPECT_EQ(packed[i], expected[i]) << "byte " << i;
  // The second subframe's pitch set starts right after the first lag.
  fields = CelpFrameFields{};
  fields.pitch_set[1] = 0x3F;
  PackFrame(fields, packed);
  EXPECT_EQ(packed[1], 0xE0);  // bits 13-15
  EXPECT_EQ(packed[2], 0x07);  // bits 16-18
}

TEST(FrameFormat, StreamCarriesTheHeadersAndFrameSizes) {
  using testing::Encode;
  VoiceConverter converter;
  std::vector<uint8_t> mulaw(192, 0xFF);
  std::vector<uint8_t> one = Encode(converter, mulaw, kFormatMulaw);
  ASSERT_EQ(one.size(), 6u + 48u);
  EXPECT_EQ(std::vector<uint8_t>(one.begin(), one.begin() + 6), std::vector<uint8_t>({0xAA, 0xFF, 0x40, 0x01, 0x00, 0x01}));
  EXPECT_EQ(converter.stream_state(), VoiceConverter::kFirstFrameDone);

  VoiceConverter five_frames;
  const std::vector<uint8_t> stream = Encode(five_frames, std::vector<uint8_t>(5 * 192, 0xFF), kFormatMulaw);
  ASSERT_EQ(stream.size(), 6u + 4u * 48u + 4u + 48u);
  EXPECT_EQ(stream.size(), 250u);
  EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 198, stream.begin() + 202), std::vector<uint8_t>({0xAA, 0xFF, 0x40, 0x00}));
  EXPECT_EQ(five_frames.stream_state(), VoiceConverter::kStreamRunning);

  // A tail shorter than a block stays unconsumed; a reset starts a new stream.
  VoiceConverter converter2;
  ConversionBuffers b;
  std::vector<uint8_t> input(192 + 100, 0xFF), out(1000);
  b.input = input.data();
  b.input_length = input.size();
  b.output = out.data();
  b.output_capacity = out.size();
  ASSERT_EQ(converter2.encode_block(b, kFormatMulaw), 0);
  EXPECT_EQ(b.input_consumed, 192u);
  EXPECT_EQ(b.output_produced, 54u);
  converter2.RequestReset();
  b.input_consumed = 0;
  b.output_produced = 0;
  ASSERT_EQ(converter2.encode_block(b, kFormatMulaw), 0);
  EXPECT_EQ(b.output_produced, 54u);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(out[3], 0x01);
}

TEST(FrameFormat, EncodingStopsWhileTheOutputHasNoRoom) {
  VoiceConverter converter;
  std::vector<uint8_t> input(10 * 192, 0xFF), out(160);
  ConversionBuffers b;
  b.input = input.data();
  b.input_length = input.size();
  b.output = out.data();
  b.output_capacity = out.size();
  ASSERT_EQ(converter.encode_block(b, kFormatMulaw), 0);
  // 54, 102, 150: a fourth frame would need 52 more bytes of room.
  EXPECT_EQ(b.output_produced, 150u);
  EXPECT_EQ(b.input_consumed, 3u * 192u);
  // A format without an input conversion consumes nothing.
  ConversionBuffers c = b;
  EXPECT_EQ(converter.encode_block(c, 12), -1);
  EXPECT_EQ(converter.encode_block(c, 1), -1);
  EXPECT_EQ(c.input_consumed, b.input_consumed);
}

}  // namespace
}  // namespace nim::codec
