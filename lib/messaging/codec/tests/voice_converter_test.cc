/*
 * Checks the voice conversion from sample blocks to compressed frames and back. Signals are
 * synthesised, encoded by one converter and decoded by another, and the results are compared by
 * size, by exact bytes or by signal quality. The scale test instead feeds constant samples
 * straight to the input adapter and the output writer. Converters carry state from frame to frame,
 * so byte comparisons start from fresh or reset objects. The mu-law scale is shared by the whole
 * process, so the test that changes it holds a guard.
 */
#include "messaging/codec/voice_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>
#include <vector>

#include "messaging/codec/audio_formats.h"
#include "messaging/codec/g711.h"
#include "signals.h"
#include "thread/worker_thread.h"

namespace nim::codec {
namespace {

using testing::Decode;
using testing::Encode;
using testing::FromPcm16;
using testing::Pcm16;

// Restores the process-wide mu-law scale after a test that changes it.
class MulawScaleGuard {
 public:
  // Must be constructed before the test changes the scale, since it saves the value it finds. The
  // destructor also runs when a failed ASSERT returns early from the test.
  MulawScaleGuard() : saved_(MulawScale()) {}
  ~MulawScaleGuard() { set_mulaw_scale(saved_); }

 private:
  float saved_;
};

// Two converters are used so that no state passes from encoding to decoding except through the
// stream. `format` selects only the decoder's output; the input is 16-bit at 8000 Hz either way.
std::vector<uint8_t> RoundTrip(const std::vector<double>& signal, int format = kFormatPcm16At8000) {
  VoiceConverter encoder, decoder;
  return Decode(decoder, Encode(encoder, Pcm16(signal), kFormatPcm16At8000), format);
}

// Segmental SNR over 192-sample segments, each limited to -10..35 dB, after
// finding the delay and a global scale; the first `skip` frames are warm-up.
double SegmentalSnr(const std::vector<double>& in, const std::vector<double>& out, size_t skip) {
  // Stays at this value when no whole segment fits after the skipped frames, so a much too short
  // output fails the floor instead of passing.
  double best = -1e9;
  for (size_t delay = 0; delay <= 16; ++delay) {
    double cross = 0, energy = 0;
    for (size_t n = skip * 192; n + delay < out.size() && n < in.size(); ++n) {
      cross += in[n] * out[n + delay];
      energy += out[n + delay] * out[n + delay];
    }
    // The least-squares gain for this delay. Output at exactly half the input level gives cross /
    // energy = 2, so a pure level change costs nothing here and has to be checked separately.
    const double scale = energy > 0 ? cross / energy : 0;
    double total = 0;
    int segments = 0;
    for (size_t start = skip * 192; start + 192 + delay <= out.size() && start + 192 <= in.size(); start += 192) {
      double signal = 0, noise = 0;
      for (size_t n = start; n < start + 192; ++n) {
        const double e = in[n] - scale * out[n + delay];
        signal += in[n] * in[n];
        noise += e * e;
      }
      // A silent input segment scores the full 35 dB whatever the output holds, and the 1e-9 floor
      // keeps the ratio finite when the match is exact.
      double snr = signal > 0 ? 10 * std::log10(signal / std::max(noise, 1e-9)) : 35;
      // Limiting each segment keeps one perfect or one badly coded stretch from dominating the
      // average.
      total += std::max(-10.0, std::min(35.0, snr));
      ++segments;
    }
    if (segments > 0) best = std::max(best, total / segments);
  }
  return best;
}

TEST(VoiceConverter, DecodedFramesHaveTheTargetFormatsSizes) {
  const std::vector<double> signal = testing::Voiced(192 * 6, 60, 20000);
  VoiceConverter encoder;
  const std::vector<uint8_t> stream = Encode(encoder, Pcm16(signal), kFormatPcm16At8000);
  ASSERT_EQ(testing::Frames(stream).size(), 6u);
  const struct {
    int format;
    // Each frame is 192 samples. Formats 2 and 3 come out resampled to 264 samples (192 x 11 / 8),
    // of one and two bytes: 264 and 528.
    size_t per_frame;
  } cases[] = {{13, 192}, {3, 528}, {2, 264}, {14, 384}, {4, 192}, {5, 192}, {15, 192}};
  for (const auto& c : cases) {
    VoiceConverter decoder;
    EXPECT_EQ(Decode(decoder, stream, c.format).size(), 6 * c.per_frame) << "format " << c.format;
  }
  VoiceConverter decoder;
  uint8_t out[600];
  // Formats 12 and 1 have no writer, so the call returns -1 before it decodes anything.
  EXPECT_EQ(decoder.decode_frame(testing::Frames(stream)[0].data(), 12, out), -1);
  EXPECT_EQ(decoder.decode_frame(testing::Frames(stream)[0].data(), 1, out), -1);
}

TEST(VoiceConverter, InputAndOutputUseTheirFixedScales) {
  InputAdapter input;
  uint8_t block[384];
  for (int n = 0; n < 192; ++n) {
    block[2 * n] = 0xFF;
    block[2 * n + 1] = 0x7F;  // 32767
  }
  float samples[192];
  ASSERT_TRUE(input.Adapt(kFormatPcm16At8000, block, samples));
  // 16-bit input is divided by 32: 32767 / 32 = 1023.97.
  EXPECT_NEAR(samples[0], 1023.97f, 0.01f);
  uint8_t pcm8[192];
  for (uint8_t& b : pcm8) b = 0;
  ASSERT_TRUE(input.Adapt(kFormatPcm8At8000, pcm8, samples));
  // 8-bit samples are unsigned around 128 with a step of 8, so byte 0 becomes (0 - 128) x 8 =
  // -1024, the same full scale as 16-bit input.
  EXPECT_EQ(samples[0], -1024.0f);
  uint8_t law[192];
  for (uint8_t& b : law) b = 0x80;
  ASSERT_TRUE(input.Adapt(kFormatMulaw, law, samples));
  // Mu-law input enters at its expanded value, without a further factor.
  EXPECT_EQ(samples[0], static_cast<float>(MulawExpand(0x80)));
  for (uint8_t& b : law) b = ReverseBits(0x80);
  ASSERT_TRUE(input.Adapt(kFormatMulawReversed, law, samples));
  EXPECT_EQ(samples[0], static_cast<float>(MulawExpand(0x80)));
  EXPECT_FALSE(input.Adapt(12, law, samples));

  // The source formats' block sizes.
  const struct {
    int format;
    size_t bytes;
  } sizes[] = {{2, 264}, {3, 528}, {4, 192}, {5, 192}, {13, 192}, {14, 384}, {15, 192}, {22, 528}, {23, 1056},
               {24, 528}, {25, 1056}, {26, 1056}, {27, 2112}, {28, 1056}, {29, 2112}, {30, 2112}, {31, 4224},
               {1, 0}, {12, 0}, {10, 0}};
  // A size of 0 marks a format without an input conversion, which encode_block turns into -1. The
  // other sizes each hold one 192-sample frame's worth of audio: format 31 has 1056 stereo pairs
  // of 16-bit samples, 1056 x 4 = 4224 bytes.
  for (const auto& s : sizes) EXPECT_EQ(InputBlockBytes(s.format), s.bytes) << "format " << s.format;

  OutputWriter writer;
  uint8_t out[600];
  float frame[192];
  const struct {
    float sample;
    int format;
    // A `high` of -1 marks a one-byte format, where only the first byte is compared.
    int low, high;  // first byte(s) expected
  } writes[] = {{1000, 14, 32000 & 0xFF, 32000 >> 8}, {1000, 13, 253, -1}, {5000, 13, 255, -1}, {-5000, 13, 1, -1},
                {5000, 14, 32767 & 0xFF, 32767 >> 8}, {-5000, 14, (-32767) & 0xFF, ((-32767) >> 8) & 0xFF}};
  // The expected bytes invert the input scales: 1000 x 32 = 32000 in 16 bits, and 1000 / 8 + 128 =
  // 253 in 8 bits. Clipping is symmetric, so -5000 gives -32767 and byte 1, not -32768 and byte 0.
  for (const auto& w : writes) {
    for (float& s : frame) s = w.sample;
    writer.Write(w.format, frame, out);
    EXPECT_EQ(out[0], w.low) << w.sample << " in " << w.format;
    if (w.high >= 0) {
      EXPECT_EQ(out[1], w.high) << w.sample << " in " << w.format;
    }
  }
  for (float& s : frame) s = 20000.0f;
  writer.Write(kFormatMulaw, frame, out);
  // Mu-law output is limited to 8158 before it is compressed.
  EXPECT_EQ(out[0], MulawCompress(8158));
  // NaN has to come out as silence, because converting it to an integer directly is undefined.
  for (float& s : frame) s = std::nanf("");
  writer.Write(kFormatPcm16At8000, frame, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
}

// Averages the absolute expanded values, a simple loudness measure. `law` must not be empty, or
// the result is 0 / 0.
double MeanMagnitude(const std::vector<uint8_t>& law) {
  double sum = 0;
  for (uint8_t c : law) sum += std::fabs(MulawExpand(c));
  return sum / static_cast<double>(law.size());
}

TEST(VoiceConverter, ReversedMulawIsMulawWithEachByteReversed) {
  const std::vector<double> signal = testing::Voiced(192 * 8, 50, 20000);
  VoiceConverter encoder;
  const std::vector<uint8_t> stream = Encode(encoder, Pcm16(signal), kFormatPcm16At8000);
  VoiceConverter plain, reversed;
  const std::vector<uint8_t> law = Decode(plain, stream, kFormatMulaw);
  const std::vector<uint8_t> reversed_law = Decode(reversed, stream, kFormatMulawReversed);
  // Has to be an ASSERT, since the loop below indexes both vectors by the first one's size.
  ASSERT_EQ(law.size(), reversed_law.size());
  for (size_t i = 0; i < law.size(); ++i) ASSERT_EQ(reversed_law[i], ReverseBits(law[i])) << i;
  // And the encoder reads format 5 as format 4 with the bytes reversed back.
  std::vector<uint8_t> back(reversed_law);
  // Both encoders are new, so each starts with the first header and cleared memories, and the
  // streams can be compared byte for byte.
  VoiceConverter from_plain, from_reversed;
  EXPECT_EQ(Encode(from_reversed, back, kFormatMulawReversed), Encode(from_plain, law, kFormatMulaw));
}

TEST(VoiceConverter, MulawScaleMakesDecodedMulawQuieter) {
  MulawScaleGuard guard;
  const std::vector<double> signal = testing::Voiced(192 * 20, 70, 8000);
  VoiceConverter encoder;
  const std::vector<uint8_t> stream = Encode(encoder, Pcm16(signal), kFormatPcm16At8000);
  VoiceConverter before;
  const double loud = MeanMagnitude(Decode(before, stream, kFormatMulaw));
  // The setter returns the scale now in effect. The ratio below relies on the first decode having
  // run at scale 1.
  EXPECT_EQ(set_mulaw_scale(0.5f), 0.5f);
  VoiceConverter after;
  const double quiet = MeanMagnitude(Decode(after, stream, kFormatMulaw));
  // Shows that the signal is well above silence, so that the ratio below means something. The
  // tolerance there leaves room for mu-law's coarse steps.
  EXPECT_GT(loud, 50.0);
  EXPECT_NEAR(quiet / loud, 0.5, 0.05);
  // The PCM writers do not use it.
  VoiceConverter pcm_before;
  // Decoded while the scale is still 0.5, then compared with a decode at 1.0; equal bytes show
  // that the scale has no effect on PCM.
  const std::vector<uint8_t> pcm_scaled = Decode(pcm_before, stream, kFormatPcm16At8000);
  set_mulaw_scale(1.0f);
  VoiceConverter pcm_after;
  EXPECT_EQ(Decode(pcm_after, stream, kFormatPcm16At8000), pcm_scaled);
}

struct RoundTripCase {
  const char* name;
  std::vector<double> signal;
  double snr_floor;  // a little below what the codec reached when it was written
};

TEST(VoiceConverter, RoundTripKeepsFramesEnergyAndShape) {
  // Near full scale, where the decoder's level control (which brings peaks
  // to about 1113 x 32) changes the level least.
  const RoundTripCase cases[] = {
      {"voiced", testing::Voiced(192 * 50, 64, 30000), 15.0},
      {"chirp", testing::Chirp(192 * 50, 200, 3000, 30000), 18.0},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> decoded = RoundTrip(c.signal);
    ASSERT_EQ(decoded.size(), c.signal.size() * 2) << c.name;
    const std::vector<double> out = FromPcm16(decoded);
    // Skips five frames, 960 samples, while the codec's memories settle.
    const double snr = SegmentalSnr(c.signal, out, 5);
    std::printf("%s: segmental SNR %.2f dB\n", c.name, snr);
    EXPECT_GE(snr, c.snr_floor) << c.name;
    const double in_energy = testing::Energy(c.signal, 5 * 192, c.signal.size());
    const double out_energy = testing::Energy(out, 5 * 192, out.size());
    // The SNR ignores the overall level, so energy is compared on its own. A limit of 3 dB lets
    // the output have between about half and twice the input's energy.
    const double ratio_db = 10 * std::log10(out_energy / in_energy);
    std::printf("%s: energy %.2f dB\n", c.name, ratio_db);
    EXPECT_NEAR(ratio_db, 0.0, 3.0) << c.name;
  }
}

TEST(VoiceConverter, SilenceStaysNearSilence) {
  const std::vector<uint8_t> decoded = RoundTrip(std::vector<double>(192 * 20, 0.0));
  const std::vector<double> out = FromPcm16(decoded);
  double largest = 0;
  for (double v : out) largest = std::max(largest, std::fabs(v));
  // The codec need not return exact zeros, so the test bounds the residue.
  EXPECT_LT(largest, 200.0);  // below -44 dB of full scale
}

TEST(VoiceConverter, OutputIsIdenticalAcrossRunsAndAfterAReset) {
  const std::vector<uint8_t> input = Pcm16(testing::Chirp(192 * 12, 300, 2500, 15000));
  VoiceConverter first;
  const std::vector<uint8_t> once = Encode(first, input, kFormatPcm16At8000);
  VoiceConverter second;
  EXPECT_EQ(Encode(second, input, kFormatPcm16At8000), once);
  // Without a reset the same converter continues the stream: no first header.
  const std::vector<uint8_t> continued = Encode(first, input, kFormatPcm16At8000);
  EXPECT_NE(continued, once);
  // Only sets a flag; the memories are cleared at the start of the next encode or decode.
  first.RequestReset();
  EXPECT_EQ(Encode(first, input, kFormatPcm16At8000), once);

  VoiceConverter decoder;
  const std::vector<uint8_t> decoded = Decode(decoder, once, kFormatPcm16At8000);
  decoder.RequestReset();
  EXPECT_EQ(Decode(decoder, once, kFormatPcm16At8000), decoded);
}

TEST(VoiceConverter, TwoThreadsConvertingAtOnceGiveTheSerialBytes) {
  const std::vector<uint8_t> a = Pcm16(testing::Voiced(192 * 40, 55, 20000));
  const std::vector<uint8_t> b = Pcm16(testing::Chirp(192 * 40, 150, 3500, 18000));
  // Each call owns its converters, so the threads share only read-only input. The 11025 Hz output
  // brings the rate converter into the comparison too.
  auto convert = [](const std::vector<uint8_t>& input) {
    VoiceConverter encoder, decoder;
    return Decode(decoder, Encode(encoder, input, kFormatPcm16At8000), kFormatPcm8At11025);
  };
  const std::vector<uint8_t> serial_a = convert(a), serial_b = convert(b);
  std::vector<uint8_t> parallel_a, parallel_b;
  {
    // The workers live in an inner scope that closes before the results are read. Each one writes
    // only its own vector.
    nim::thread::WorkerThread first, second;
    first.Start([&] {
      for (int i = 0; i < 3; ++i) parallel_a = convert(a);
    });
    second.Start([&] {
      for (int i = 0; i < 3; ++i) parallel_b = convert(b);
    });
  }
  EXPECT_EQ(parallel_a, serial_a);
  EXPECT_EQ(parallel_b, serial_b);
}

TEST(VoiceConverter, DamagedFramesDecodeToBoundedSamples) {
  // Random bytes where frames belong: every writer still writes its size,
  // and the 16-bit output holds numbers, not garbage from overflow.
  std::mt19937 random(5);
  for (int format : {2, 3, 4, 5, 13, 14, 15}) {
    // One decoder takes all 300 frames of a format, so damage that builds up in its memories has
    // time to show.
    VoiceConverter decoder;
    uint8_t frame[kFrameBytes], out[600];
    for (int f = 0; f < 300; ++f) {
      for (uint8_t& b : frame) b = static_cast<uint8_t>(random());
      ASSERT_EQ(decoder.decode_frame(frame, format, out), static_cast<long>(OutputFrameBytes(format))) << format;
      // The writer turns NaN into 0, which would hide it in the output bytes; the level still
      // shows it.
      ASSERT_TRUE(std::isfinite(decoder.last_level())) << format;
    }
  }
}

TEST(VoiceConverter, ResampledAndDecimatedInputsEncode) {
  // 1 kHz at 11025 Hz as 8-bit, 16-bit, 22050 Hz mono and 44100 Hz stereo:
  // each gives one frame per block.
  const struct {
    int format;
    double rate;
    int channels;
    bool sixteen;
  } cases[] = {{2, 11025, 1, false}, {3, 11025, 1, true}, {23, 22050, 1, true}, {31, 44100, 2, true}};
  for (const auto& c : cases) {
    const size_t frames = 12;
    // One block spans 264 samples at 11025 Hz, so at 44100 Hz it spans 1056, and twelve blocks
    // take 12672 samples per channel.
    const size_t samples = static_cast<size_t>(264 * c.rate / 11025) * frames;
    const std::vector<double> tone = testing::Sine(samples, 1000, c.rate, 20000);
    std::vector<uint8_t> bytes;
    for (double s : tone) {
      for (int ch = 0; ch < c.channels; ++ch) {
        if (c.sixteen) {
          const std::vector<uint8_t> two = Pcm16({s});
          bytes.insert(bytes.end(), two.begin(), two.end());
        } else {
          // Maps the signal to unsigned bytes around 128: a peak of 20000 gives 78 + 128 = 206, so
          // nothing wraps.
          bytes.push_back(static_cast<uint8_t>(std::lround(s / 256.0) + 128));
        }
      }
    }
    ASSERT_EQ(bytes.size() % InputBlockBytes(c.format), 0u) << c.format;
    VoiceConverter encoder;
    const std::vector<uint8_t> stream = Encode(encoder, bytes, c.format);
    EXPECT_EQ(testing::Frames(stream).size(), frames) << c.format;
  }
}

}  // namespace
}  // namespace nim::codec
