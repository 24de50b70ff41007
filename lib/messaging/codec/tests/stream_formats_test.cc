// Formats 20 (voice blocks) and 21 (CVSD) through the decode and encode loops.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "messaging/codec/stream_codec.h"
#include "signals.h"

namespace nim::codec {
namespace {

// Encodes the whole input in calls with `room` bytes of output each; for
// format 20 then marks the end of input and calls again until nothing is
// left, as a file conversion does.
std::vector<uint8_t> EncodeAll(StreamCodec& codec, const std::vector<uint8_t>& in, int source, int target,
                               size_t room = 4096) {
  // Tests pass one codec through several conversions, so each run begins with a reset.
  codec.reset_codec(1);
  std::vector<uint8_t> out, buffer(room);
  ConversionBuffers b;
  b.input = in.data();
  b.input_length = in.size();
  // The cap on calls turns an encoder that never settles into a failed test instead of a hang.
  for (int calls = 0; calls < 100000; ++calls) {
    b.output = buffer.data();
    b.output_capacity = buffer.size();
    b.output_produced = 0;
    // `b` lives across calls, so input_consumed keeps adding up while the output fields are
    // rewound each time. Progress shows only against the value before the call.
    const size_t consumed = b.input_consumed;
    EXPECT_EQ(codec.encode_block(b, EncodeFormats(source, target)), 0);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(b.output_produced));
    // Input shorter than a whole step stays unconsumed, so the loop ends when neither side moves,
    // not when the input is used up.
    if (b.input_consumed == consumed && b.output_produced == 0) break;
  }
  if (target == kFormatVoiceBlocks) {
    // end_of_input() is asked before each call, and a non-zero answer means another call without
    // input is due.
    for (int calls = 0; codec.end_of_input() != 0 && calls < 100000; ++calls) {
      ConversionBuffers end;
      end.output = buffer.data();
      end.output_capacity = buffer.size();
      EXPECT_EQ(codec.encode_block(end, EncodeFormats(source, target)), 0);
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(end.output_produced));
    }
  }
  return out;
}

std::vector<uint8_t> DecodeAll(StreamCodec& codec, const std::vector<uint8_t>& in, int source, int target,
                               size_t chunk) {
  return testing::DecodeInChunks(codec, in, source, target, chunk);
}

// The samples the state-10 feed makes of the words.
std::vector<float> FeedCvsdWords(const std::vector<uint16_t>& words) {
  StreamDecoder decoder;
  decoder.set_state(StreamDecoder::kCvsd);
  std::vector<float> out;
  for (uint16_t w : words) {
    decoder.Step(w);
    // Samples are taken after every word and then cleared; without the clearing, the next word
    // would append them again.
    out.insert(out.end(), decoder.samples(), decoder.samples() + decoder.ready());
    decoder.ClearReady();
  }
  return out;
}

TEST(CvsdStream, FeedDecodesEach72BytesAfterTheFirstWord) {
  // One skipped word, then two runs of 36 words (72 bytes), each giving 192 samples. Without the
  // last word the second run is incomplete and yields nothing.
  std::vector<uint16_t> words(1 + 36 * 2);
  // Truncation to 16 bits gives a varied but repeatable pattern. Word 0 becomes 17, so zeroing it
  // later is a real change.
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i * 40503u + 17);
  const std::vector<float> out = FeedCvsdWords(words);
  ASSERT_EQ(out.size(), 2u * 192);
  EXPECT_EQ(FeedCvsdWords(std::vector<uint16_t>(words.begin(), words.end() - 1)).size(), 192u);

  // The same as cvsd_decode of the bytes after the first word, scaled.
  std::vector<uint8_t> bytes;
  for (size_t i = 1; i < words.size(); ++i) {
    // The low byte of each word comes first in the CVSD byte stream.
    bytes.push_back(static_cast<uint8_t>(words[i] & 0xFF));
    bytes.push_back(static_cast<uint8_t>(words[i] >> 8));
  }
  CvsdCodec codec;
  std::vector<float> direct(2 * 192);
  int count = static_cast<int>(bytes.size());
  ASSERT_EQ(codec.cvsd_decode(bytes.data(), &count, direct.data(), 0), 384);
  for (size_t i = 0; i < direct.size(); ++i) ASSERT_EQ(out[i], direct[i] * kCvsdSampleScale) << i;
  words[0] = 0;
  EXPECT_EQ(FeedCvsdWords(words), out) << "the first word is not decoded";
}

TEST(CvsdStream, ToneThroughTheLoops) {
  const std::vector<double> tone = testing::Sine(8000, 1000, 8000, 3277);
  const std::vector<uint8_t> pcm = testing::Pcm16(tone);
  StreamCodec codec;
  const std::vector<uint8_t> cvsd = EncodeAll(codec, pcm, kFormatPcm16At8000, kFormatCvsd);
  ASSERT_EQ(cvsd.size(), 41u * 72) << "72 bytes for each whole step of 192 samples";

  // The first word is not decoded; every 72 bytes after it give 192 samples.
  const std::vector<uint8_t> decoded = DecodeAll(codec, cvsd, kFormatCvsd, kFormatPcm16At8000, 1000);
  // The stream has 41 * 72 = 2952 bytes. Less the first word, 2950 remain: 40 full runs and 70
  // bytes that never complete another.
  ASSERT_EQ(decoded.size(), 40u * 192 * 2);
  const std::vector<double> out = testing::FromPcm16(decoded);
  double best = -1e9;
  // The codec's delay is not fixed here, so shifts of 0 to 15 samples are tried and the best ratio
  // in dB counts.
  for (size_t delay = 0; delay < 16; ++delay) {
    double signal = 0, noise = 0;
    // Starting at 800 leaves out the codec's settling and keeps i - delay from wrapping below
    // zero.
    for (size_t i = 800; i < out.size(); ++i) {
      signal += tone[i - delay] * tone[i - delay];
      noise += (out[i] - tone[i - delay]) * (out[i] - tone[i - delay]);
    }
    best = std::max(best, 10 * std::log10(signal / noise));
  }
  EXPECT_GE(best, 12.0);

  // Another conversion in between changes nothing: every conversion starts
  // from the same CVSD state, filter included.
  EXPECT_EQ(DecodeAll(codec, cvsd, kFormatCvsd, kFormatPcm16At8000, 100), decoded);
  // The result is ignored; the call only leaves the shared codec with state from a different
  // signal.
  EncodeAll(codec, testing::Pcm16(testing::Chirp(4000, 200, 3000, 9000)), kFormatPcm16At8000, kFormatCvsd);
  EXPECT_EQ(DecodeAll(codec, cvsd, kFormatCvsd, kFormatPcm16At8000, 1000), decoded);
}

TEST(StreamCodecFormats, EncodingStopsShortOfTheRoomItNeeds) {
  // 1920 samples are 3840 bytes, ten steps of 384. With 200 bytes of room, one CVSD step writes 72
  // and leaves 128, too little for a second.
  const std::vector<uint8_t> pcm = testing::Pcm16(testing::Sine(192 * 10, 300, 8000, 3000));
  const struct {
    int target;
    size_t room;
    size_t consumed;
  } cases[] = {{kFormatCvsd, 199, 0}, {kFormatCvsd, 200, 384}, {kFormatVoiceBlocks, 299, 0},
               {kFormatVoiceBlocks, 300, 384 * 10}};
  for (const auto& c : cases) {
    StreamCodec codec;
    std::vector<uint8_t> out(c.room);
    ConversionBuffers b;
    b.input = pcm.data();
    b.input_length = pcm.size();
    b.output = out.data();
    b.output_capacity = out.size();
    EXPECT_EQ(codec.encode_block(b, EncodeFormats(kFormatPcm16At8000, c.target)), 0);
    EXPECT_EQ(b.input_consumed, c.consumed) << c.target << " " << c.room;
  }
  StreamCodec codec;
  ConversionBuffers b;
  b.input = pcm.data();
  b.input_length = pcm.size();
  // Unsupported formats return -1, unlike a lack of room, which returns 0 with nothing consumed.
  EXPECT_EQ(codec.encode_block(b, EncodeFormats(kFormatPcm16At8000, 22)), -1);
  EXPECT_EQ(codec.encode_block(b, EncodeFormats(12, kFormatVoiceBlocks)), -1) << "no input conversion";
}

TEST(VoiceBlockStream, RecordingThroughTheLoops) {
  // 20,480 samples: 106 whole steps of 192 make 39 frames and 384 samples
  // over, which the end of input completes into a 40th frame.
  const std::vector<double> voiced = testing::Voiced(40 * 512, 53, 12000);
  const std::vector<uint8_t> pcm = testing::Pcm16(voiced);
  StreamCodec codec;
  // With 1000 bytes of room, each 4096-byte block has to be handed out over several calls.
  const std::vector<uint8_t> blocks = EncodeAll(codec, pcm, kFormatPcm16At8000, kFormatVoiceBlocks, 1000);
  ASSERT_EQ(blocks.size(), 3u * 4096);
  EXPECT_EQ(blocks[6], 1) << "final group";
  // Byte 47 of a block is its frame count: 19 + 19 + 2.
  EXPECT_EQ(blocks[47] + blocks[4096 + 47] + blocks[2 * 4096 + 47], 40);
  EXPECT_EQ(codec.end_of_input(), 0);

  const std::vector<uint8_t> decoded = DecodeAll(codec, blocks, kFormatVoiceBlocks, kFormatPcm16At8000, 4096 * 3);
  // The division is integral and runs left to right: 20480 / 192 = 106 whole steps, so 20352
  // samples or 40704 bytes. The last 128 samples are not handed over.
  ASSERT_EQ(decoded.size(), 40u * 512 / 192 * 192 * 2);
  // 4096 is not a multiple of 222, so calls end inside blocks.
  EXPECT_EQ(DecodeAll(codec, blocks, kFormatVoiceBlocks, kFormatPcm16At8000, 222), decoded)
      << "the blocks continue across calls split anywhere";
  const std::vector<double> out = testing::FromPcm16(decoded);
  // A coarse check that sound comes out, skipping the first two frames of 512 samples.
  EXPECT_GT(testing::Energy(out, 1024, out.size()), 1e3 * static_cast<double>(out.size()));
}

}  // namespace
}  // namespace nim::codec
