/*
 * Feeds 16-bit words to the stream decoder's state machine and checks which state each header
 * leads to and how many samples come out, then runs whole byte streams through StreamCodec. Feeder
 * offers a word until the decoder is done with it and at once moves the ready samples into its own
 * vector, so tests can count output word by word. The state tests either send a sync and a header
 * or set the state directly. The codec tests compare complete outputs, including input split over
 * several calls.
 */
#include "messaging/codec/stream_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "messaging/codec/stream_codec.h"
#include "signals.h"

namespace nim::codec {
namespace {

// The bytes 0xAA 0xFF at the head of an encoded stream, read as a little-endian word.
constexpr uint16_t kSync = 0xFFAA;

// Feeds words as the decode loop does (a silence descriptor's word goes to
// the next state too) and collects every sample the moment it is ready.
class Feeder {
 public:
  void Word(uint16_t word) {
    // Step returns true when the same word must also be handled by the state just entered, so the
    // loop repeats until a state has finished with it.
    while (decoder.Step(word)) {
    }
    Collect();
  }
  void Words(const std::vector<uint16_t>& words) {
    for (uint16_t w : words) Word(w);
  }
  void Repeat(uint16_t word, int count) {
    for (int i = 0; i < count; ++i) Word(word);
  }
  void Collect() {
    // The samples must be copied out before ClearReady, or the next Collect would append them
    // again.
    samples.insert(samples.end(), decoder.samples(), decoder.samples() + decoder.ready());
    decoder.ClearReady();
  }
  StreamDecoder decoder;
  std::vector<float> samples;
};

// A run header followed by 18 data words: the start-up drop is used up.
void StartRun(Feeder& f) {
  // Each data word gives 8 results, so 18 words use up the 144 that are dropped, and tests that
  // start here can count samples from zero.
  f.Words({kSync, 0x0020});
  f.Repeat(0x1234, 18);
}

TEST(StreamDecoder, WordsWithoutSyncEmitNothing) {
  Feeder f;
  // The multiplier scatters the counter over the 16-bit range. A product equal to the sync word is
  // replaced by 0, so the input cannot contain a sync.
  for (int i = 0; i < 2000; ++i) f.Word(static_cast<uint16_t>(i * 7919u) == kSync ? 0 : static_cast<uint16_t>(i * 7919u));
  EXPECT_EQ(f.decoder.state(), StreamDecoder::kSeekSync);
  EXPECT_TRUE(f.samples.empty());
}

TEST(StreamDecoder, FirstOutputsOfAnAdpcmRunAfterAResetAreDropped) {
  Feeder f;
  StartRun(f);
  EXPECT_EQ(f.decoder.state(), StreamDecoder::kAdpcmRun);
  EXPECT_TRUE(f.samples.empty()) << "144 results = 18 words are dropped";
  f.Word(0x1234);
  EXPECT_EQ(f.samples.size(), 8u);
}

TEST(StreamDecoder, SilenceDescriptorGivesCountdownStepsFromItsOwnWordOn) {
  Feeder f;
  StartRun(f);
  // A sync early in the run, then a silence header (high byte 1).
  f.Words({kSync, 0x0101});
  EXPECT_EQ(f.decoder.state(), StreamDecoder::kSilenceDescriptor);
  f.Word(0x5503);  // low byte 3: 30 steps; the descriptor word is the first
  f.Repeat(0x7777, 29);
  // The descriptor word and the 29 after it make 30 steps of 8 samples. The words' own values
  // serve only as a clock here.
  EXPECT_EQ(f.samples.size(), 240u);
  EXPECT_EQ(f.decoder.state(), StreamDecoder::kAdpcmRun);
  bool noise = false;
  for (float s : f.samples) noise = noise || s != 0.0f;
  EXPECT_TRUE(noise) << "comfort noise is added";
  f.Word(0x1234);
  EXPECT_EQ(f.samples.size(), 248u) << "the run resumes";
}

TEST(StreamDecoder, SyncEndsAnAdpcmRunOnlyBefore500Bytes) {
  {
    Feeder f;
    StartRun(f);
    f.Word(kSync);
    EXPECT_EQ(f.decoder.state(), StreamDecoder::kHeaderInRun);
  }
  {
    Feeder f;
    StartRun(f);
    f.Repeat(0x1234, 249 - 18);  // 249 data words: 2 + 498 bytes counted
    const size_t before = f.samples.size();
    // With 500 bytes already counted, the sync is no longer looked for. In the block above only 2
    // + 36 = 38 bytes had been counted, so there it was recognised.
    f.Word(kSync);
    EXPECT_EQ(f.decoder.state(), StreamDecoder::kAdpcmRun);
    EXPECT_EQ(f.samples.size(), before + 8) << "the sync word is decoded as data";
  }
}

TEST(StreamDecoder, SyncBetweenCelpFramesEndsThePacketInsideAFrameItIsData) {
  {
    Feeder f;
    f.Words({kSync, 0x0040});
    // A frame is 48 bytes, so 24 words complete it and the next word falls on a frame boundary,
    // where a sync is recognised.
    f.Repeat(0x0101, 24);
    EXPECT_EQ(f.samples.size(), 192u);
    f.Word(kSync);
    EXPECT_EQ(f.decoder.state(), StreamDecoder::kPacketHeader);
  }
  {
    Feeder f;
    f.Words({kSync, 0x0040});
    f.Repeat(0x0101, 4);
    f.Word(kSync);
    EXPECT_EQ(f.decoder.state(), StreamDecoder::kCelpFrames);
    // 4 words, the sync and these 19 make the 24 of one frame. Had the sync been taken as a
    // header, the frame would not be complete here.
    f.Repeat(0x0101, 19);
    EXPECT_EQ(f.samples.size(), 192u) << "the sync was the frame's fifth word";
  }
}

TEST(StreamDecoder, ResetHeaderTakesTheNextWord) {
  Feeder f;
  // These are the first two words of the encoder's 6-byte stream header, 0xAA 0xFF 0x40 0x01; its
  // last two bytes are the word the reset takes. With that word gone, 24 more hold only 23 of the
  // frame's words.
  f.Words({kSync, 0x0140});
  EXPECT_EQ(f.decoder.state(), StreamDecoder::kCelpReset);
  f.Repeat(0x0202, 24);
  EXPECT_TRUE(f.samples.empty()) << "the first word went to the reset";
  f.Word(0x0202);
  EXPECT_EQ(f.samples.size(), 192u);
}

TEST(StreamDecoder, PlainSamplesAreCollected192AtATime) {
  Feeder f;
  f.decoder.set_state(StreamDecoder::kPcm8);
  // Each word holds two samples, low byte first, so 96 words fill a block of 192. Bytes are
  // centred on 128 and scaled by 8: 0x00 gives (0 - 128) * 8 = -1024 and 0xFF gives 127 * 8 =
  // 1016.
  f.Repeat(0xFF00, 95);
  EXPECT_TRUE(f.samples.empty());
  f.Word(0xFF00);
  ASSERT_EQ(f.samples.size(), 192u);
  EXPECT_EQ(f.samples[0], -1024.0f);
  EXPECT_EQ(f.samples[1], 1016.0f);

  Feeder pairs;
  pairs.decoder.set_state(StreamDecoder::kPcm8Pairs);
  // Here a word gives one sample, so a block takes 192 words. The expected -4 is the mean of -1024
  // and 1016.
  pairs.Repeat(0xFF00, 192);
  ASSERT_EQ(pairs.samples.size(), 192u);
  EXPECT_EQ(pairs.samples[0], -4.0f);

  Feeder wide;
  wide.decoder.set_state(StreamDecoder::kPcm16);
  // The scale is 1/32 of the 16-bit value, so -32 becomes -1; read as unsigned, the word would
  // give 2047.
  wide.Repeat(0xFFE0, 192);  // -32
  ASSERT_EQ(wide.samples.size(), 192u);
  EXPECT_EQ(wide.samples[0], -1.0f) << "16-bit words are signed, on the codec's scale";
}

TEST(StreamDecoder, ExpandLevel) {
  const struct {
    // The levels fit mu-law with the bits of the byte reversed and the 14-bit value halved: 0xF7
    // reversed is 0xEF, which expands to 33 and gives 16.5. Without the reversal, 0xF7 and 0xEF
    // would swap results.
    uint8_t byte;
    float level;
  } cases[] = {{0xFF, 0.0f}, {0x00, -4015.5f}, {0xF7, 16.5f}, {0x7F, 1.0f}, {0xEF, 8.0f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(expand_level(c.byte), c.level) << int{c.byte};
}

TEST(StreamDecoder, AdpcmOutputStaysBoundedForAnyWords) {
  AdpcmDecoder d;
  float out[8];
  // One decoder takes all the words, so a predictor that drifts would build up over the run. The
  // counter is 32 bits wide because a 16-bit one would never reach 65536. A NaN also fails the
  // comparison.
  for (uint32_t w = 0; w < 65536; w += 3) {
    int count = 0;
    d.decode_adpcm_word(static_cast<uint16_t>(w), out, &count);
    for (int i = 0; i < count; ++i) ASSERT_LT(std::fabs(out[i]), 1e6f);
  }
}

std::vector<uint8_t> DecodeInChunks(const std::vector<uint8_t>& in, int source, int target, size_t chunk,
                                    size_t capacity = 1 << 20) {
  StreamCodec codec;
  return testing::DecodeInChunks(codec, in, source, target, chunk, capacity);
}

TEST(StreamCodec, DecodesTheEncodersStreamAsTheFrameDecoderDoes) {
  const std::vector<double> signal = testing::Voiced(192 * 9, 57, 20000);
  VoiceConverter encoder;
  const std::vector<uint8_t> stream = testing::Encode(encoder, testing::Pcm16(signal), kFormatPcm16At8000);
  VoiceConverter frame_decoder;
  const std::vector<uint8_t> expected = testing::Decode(frame_decoder, stream, kFormatPcm16At8000);
  ASSERT_EQ(expected.size(), 9u * 384);
  EXPECT_EQ(DecodeInChunks(stream, 1, 14, stream.size()), expected);
  // The stream continues across calls that split it anywhere.
  EXPECT_EQ(DecodeInChunks(stream, 1, 14, 46), expected);
  // With room for one block per call the output is the same.
  EXPECT_EQ(DecodeInChunks(stream, 1, 14, stream.size(), 384), expected);
}

TEST(StreamCodec, PlainSourcesPassThroughTheirOwnFormat) {
  std::vector<double> ramp;
  for (int i = 0; i < 384; ++i) ramp.push_back((i - 192) * 150.0);
  const std::vector<uint8_t> pcm16 = testing::Pcm16(ramp);
  EXPECT_EQ(DecodeInChunks(pcm16, 14, 14, 1000), pcm16) << "negative samples keep their sign";
  std::vector<uint8_t> pcm8(384);
  for (size_t i = 0; i < pcm8.size(); ++i) pcm8[i] = static_cast<uint8_t>(1 + (i * 5) % 255);  // 0 clips to 1
  // Calls of 100 bytes do not line up with blocks of 192 samples, so samples must be held over
  // from one call to the next.
  EXPECT_EQ(DecodeInChunks(pcm8, 13, 13, 100), pcm8);
}

TEST(StreamCodec, RefusesWhatItCannotProduce) {
  StreamCodec codec;
  std::vector<uint8_t> in(384, 0x80), out(4096);
  ConversionBuffers b;
  b.input = in.data();
  b.input_length = in.size();
  b.output = out.data();
  b.output_capacity = out.size();
  EXPECT_EQ(codec.decode_block(b, DecodeFormats(13, 9)), -1);
  ConversionBuffers e = b;
  e.input_consumed = 0;
  EXPECT_EQ(codec.encode_block(e, EncodeFormats(13, 4)), -1);
  EXPECT_EQ(e.input_consumed, 0u);
  // The same buffers are used after the refusal. 384 one-byte samples make two blocks of 192,
  // hence one 6-byte header and two frames.
  EXPECT_EQ(codec.encode_block(e, EncodeFormats(13, 1)), 0);
  EXPECT_EQ(e.input_consumed, 384u);
  EXPECT_EQ(e.output_produced, 6u + 2 * 48);
}

}  // namespace
}  // namespace nim::codec
