/*
 * Runs the file converter on real files in a temporary folder and checks the bytes, error codes
 * and callback calls that come back. Inputs are built in memory as tones or constant bytes, given
 * a header where needed and written out, then converted to format 1, the voice stream, and back.
 * Encoding loses detail, so round trips are judged by sizes, header fields and likeness to the
 * tone, while copies and two-thread runs are compared byte for byte. Further tests cover the WAVE
 * classifier, the component probe, the file size query and the stream WAVE header.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/audio_files.h"
#include "messaging/error_table.h"
#include "messaging/local_conversion.h"
#include "support/temp_dir.h"
#include "thread/worker_thread.h"

namespace nim::fennor {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Read(const std::string& path) {
  const std::string s = test::ReadFile(path);
  return Bytes(s.begin(), s.end());
}
uint32_t At32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}
void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<double> Sine(size_t count, double frequency, double amplitude) {
  std::vector<double> out(count);
  for (size_t n = 0; n < count; ++n) out[n] = amplitude * std::sin(2 * 3.14159265358979 * frequency * n / 8000.0);
  return out;
}

// Writes each sample low byte first, so -2 becomes 0xFE 0xFF. Nothing is clamped: beyond the
// 16-bit range the upper bits are lost.
Bytes Pcm16(const std::vector<double>& samples) {
  Bytes out;
  for (double s : samples) {
    const int v = static_cast<int>(std::lround(s));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  return out;
}

Bytes Wave(int format, const Bytes& data) {
  Bytes out(kWaveHeaderBytes);
  EXPECT_TRUE(make_wave_header(format, static_cast<uint32_t>(data.size()), out.data()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Records every callback call.
struct Call {
  int phase, total, last, count;
  bool data;
};
struct Recorder {
  std::vector<Call> calls;
  int stop_at_phase = 0;
  // Static, so that it fits a plain function pointer; the Recorder travels as the opaque argument.
  // It returns 1 to ask for a stop in the chosen phase, but 0 to the closing call. The default
  // phase 0 matches neither phase expected here, 2 or 3.
  static int Record(void* self, int phase, int total, int last, const void* data, int count) {
    auto* r = static_cast<Recorder*>(self);
    r->calls.push_back({phase, total, last, count, data != nullptr});
    return phase == r->stop_at_phase && last == 0 ? 1 : 0;
  }
};

class AudioConversionTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, const Bytes& b) { return dir_.Write(name, Text(b)); }
  // Four seconds of a 440 Hz tone as format 14, and its stream.
  std::string StreamFile() {
    const std::string wave = Put("tone.wav", Wave(14, Pcm16(Sine(8000 * 4, 440, 12000))));
    const std::string stream = dir_.File("tone.vox");
    EXPECT_EQ(convert_file_locally(wave.c_str(), 14, stream.c_str(), 1, nullptr, nullptr), 0);
    return stream;
  }
  test::TempDir dir_;
};

TEST_F(AudioConversionTest, StreamConvertsToEverySampleFormatAndBack) {
  const std::string stream = StreamFile();
  const Bytes stream_bytes = Read(stream);
  ASSERT_GT(stream_bytes.size(), 6u);
  EXPECT_EQ(Bytes(stream_bytes.begin(), stream_bytes.begin() + 6), (Bytes{0xAA, 0xFF, 0x40, 0x01, 0x00, 0x01}));
  const size_t frames = 8000 * 4 / 192;  // a shorter tail is dropped
  // 32000 / 192 gives 166 frames with 128 samples left over. Four extra bytes come after each
  // fourth frame that has a successor, hence 165 / 4 = 41 groups, and 6 + 7968 + 164 = 8138 bytes.
  ASSERT_EQ(stream_bytes.size(), 6 + 48 * frames + 4 * ((frames - 1) / 4));
  const struct {
    int format;
    // Bytes before the samples, and bytes made from one frame of 192 samples. Formats 2 and 3 are
    // resampled to 264 samples a frame, a ratio of 11 to 8, at one and two bytes each.
    size_t header, per_frame;
  } cases[] = {{2, 56, 264}, {3, 56, 528}, {4, 0, 192}, {5, 0, 192}, {13, 56, 192}, {14, 56, 384}, {15, 32, 192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string target = dir_.File("out" + std::to_string(c.format));
    ASSERT_EQ(convert_file_locally(stream.c_str(), 1, target.c_str(), c.format, nullptr, nullptr), 0);
    const Bytes out = Read(target);
    ASSERT_EQ(out.size(), c.header + frames * c.per_frame);
    // The RIFF size leaves out the first 8 bytes of the file, so it is data + 56 - 8. The field at
    // 44 counts samples: for format 14, 166 * 384 = 63744 bytes are 31872 samples.
    if (c.header == 56) {
      const uint32_t data = static_cast<uint32_t>(out.size() - 56);
      EXPECT_EQ(At32(out, 4), data + 48);
      EXPECT_EQ(At32(out, 44), (c.format == 3 || c.format == 14) ? data / 2 : data);
      EXPECT_EQ(At32(out, 52), data);
    }
    // Numbers in this header run high byte first: the header length 32 ends in 0x20, and 31872
    // data bytes read 00 00 7C 80.
    if (c.format == 15) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0x2E, 0x73, 0x6E, 0x64, 0x00, 0x00, 0x00, 0x20}));
      const uint32_t data = static_cast<uint32_t>(out.size() - 32);
      EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 12),
                (Bytes{static_cast<uint8_t>(data >> 24), static_cast<uint8_t>(data >> 16), static_cast<uint8_t>(data >> 8),
                       static_cast<uint8_t>(data)}));
    }
    const std::string back = dir_.File("back" + std::to_string(c.format));
    ASSERT_EQ(convert_file_locally(target.c_str(), c.format, back.c_str(), 1, nullptr, nullptr), 0);
    const Bytes again = Read(back);
    ASSERT_GE(again.size(), 6u + 48 * 10);
    EXPECT_EQ(again[0], 0xAA);
    EXPECT_EQ(again[1], 0xFF);
  }
}

TEST_F(AudioConversionTest, SineKeepsItsNegativeHalfWavesThroughTheStream) {
  const std::vector<double> sine = Sine(8000, 200, 16000);
  const std::string wave = Put("sine.wav", Wave(14, Pcm16(sine)));
  const std::string stream = dir_.File("sine.vox"), back = dir_.File("back.wav");
  ASSERT_EQ(convert_file_locally(wave.c_str(), 14, stream.c_str(), 1, nullptr, nullptr), 0);
  ASSERT_EQ(convert_file_locally(stream.c_str(), 1, back.c_str(), 14, nullptr, nullptr), 0);
  const Bytes out = Read(back);
  std::vector<double> decoded;
  // The cast restores the sign: 0xFE 0xFF is 65534 as an int and -2 as int16_t. Without it the
  // negative half waves would read as large positive values.
  for (size_t i = 56; i + 1 < out.size(); i += 2) decoded.push_back(static_cast<int16_t>(out[i] | (out[i + 1] << 8)));
  ASSERT_GT(decoded.size(), 4000u);
  // Skip the codec's start; find the delay; the output follows the sine.
  double best = -1;
  // A 200 Hz period is 40 samples, so delays 0 to 39 try each whole-sample alignment. The
  // correlation is normalised, 1 being an exact match at any volume, and 1e-9 prevents a division
  // by zero on silence.
  for (size_t delay = 0; delay < 40; ++delay) {
    double cross = 0, a = 0, b = 0;
    for (size_t n = 1000; n + delay < decoded.size(); ++n) {
      cross += sine[n] * decoded[n + delay];
      a += sine[n] * sine[n];
      b += decoded[n + delay] * decoded[n + delay];
    }
    best = std::max(best, cross / std::sqrt(a * b + 1e-9));
  }
  EXPECT_GT(best, 0.8);
  // The correlation ignores volume, so the negative peaks get their own test: they must reach past
  // a quarter of the input's 16000.
  double lowest = 0;
  for (double s : decoded) lowest = std::min(lowest, s);
  EXPECT_LT(lowest, -4000);
}

TEST_F(AudioConversionTest, PairsWithoutAConverterAreRefused) {
  const std::string stream = StreamFile();
  const std::string wave = Put("w.wav", Wave(14, Pcm16(Sine(1920, 300, 5000))));
  // The stream file is the source even where from is 10, 11, 12 or 17, so the refusal has to come
  // from the format numbers. Formats 14 and 4 each convert to and from the stream, yet not
  // directly into one another.
  const struct {
    std::string source;
    int from, to;
  } cases[] = {{stream, 1, 10}, {stream, 1, 11}, {stream, 1, 12}, {stream, 1, 17}, {stream, 10, 1},
               {stream, 11, 1}, {stream, 12, 1}, {stream, 17, 1},  {stream, 1, 6},  {wave, 14, 4},
               {wave, 7, 1}};
  for (const auto& c : cases) {
    const std::string target = dir_.File("refused");
    std::remove(target.c_str());
    EXPECT_EQ(convert_file_locally(c.source.c_str(), c.from, target.c_str(), c.to, nullptr, nullptr), ERR_NO_SUPPORT)
        << c.from << " -> " << c.to;
  }
}

TEST_F(AudioConversionTest, FileProblemsAreClientSystemErrors) {
  const std::string wave = Put("w.wav", Wave(14, Pcm16(Sine(1920, 300, 5000))));
  const std::string target = dir_.File("t");
  // An 8000 Hz 16-bit WAVE named as the 11025 Hz one.
  EXPECT_EQ(convert_file_locally(wave.c_str(), 3, target.c_str(), 1, nullptr, nullptr), ERR_CLIENT_SYSTEM);
  EXPECT_EQ(convert_file_locally(dir_.File("missing").c_str(), 14, target.c_str(), 1, nullptr, nullptr),
            ERR_CLIENT_SYSTEM);
  EXPECT_EQ(convert_file_locally(wave.c_str(), 14, dir_.File("no/such/folder").c_str(), 1, nullptr, nullptr),
            ERR_CLIENT_SYSTEM);
  // A stream without any frame gives no output.
  const std::string noise = Put("noise.vox", Bytes(500, 0x11));
  EXPECT_EQ(convert_file_locally(noise.c_str(), 1, target.c_str(), 14, nullptr, nullptr), ERR_CLIENT_SYSTEM);
}

TEST_F(AudioConversionTest, EqualFormatsCopyWithOneCallback) {
  const Bytes content(70000, 0x5A);
  const std::string source = Put("s", content);
  for (int format : {1, 14}) {
    Recorder r;
    const std::string target = dir_.File("copy" + std::to_string(format));
    ASSERT_EQ(convert_file_locally(source.c_str(), format, target.c_str(), format, &r, &Recorder::Record), 0);
    EXPECT_EQ(Read(target), content);
    ASSERT_EQ(r.calls.size(), 1u);
    // Phase 2 goes with a stream as the source and phase 3 with samples, even when nothing is
    // converted.
    EXPECT_EQ(r.calls[0].phase, format == 1 ? 2 : 3);
    EXPECT_EQ(r.calls[0].total, 70000);
    EXPECT_EQ(r.calls[0].last, 1);
  }
}

TEST_F(AudioConversionTest, CallbackPhasesAndAnEarlyStop) {
  const std::string stream = StreamFile();  // about 8,000 bytes: one read
  // A longer stream, so the decoder reads it in more than one block.
  Bytes longer;
  for (int i = 0; i < 3; ++i) {
    const Bytes part = Read(stream);
    longer.insert(longer.end(), part.begin(), part.end());
  }
  const std::string source = Put("long.vox", longer);
  Recorder all;
  const std::string full = dir_.File("full.wav");
  ASSERT_EQ(convert_file_locally(source.c_str(), 1, full.c_str(), 14, &all, &Recorder::Record), 0);
  ASSERT_GE(all.calls.size(), 3u);
  for (size_t i = 0; i + 1 < all.calls.size(); ++i) {
    EXPECT_EQ(all.calls[i].phase, 2);
    EXPECT_TRUE(all.calls[i].data);
    EXPECT_EQ(all.calls[i].last, 0);
  }
  EXPECT_EQ(all.calls.back().last, 1);
  EXPECT_EQ(static_cast<size_t>(all.calls.back().total), Read(full).size() - 56);

  Recorder stopper;
  stopper.stop_at_phase = 2;
  const std::string cut = dir_.File("cut.wav");
  ASSERT_EQ(convert_file_locally(source.c_str(), 1, cut.c_str(), 14, &stopper, &Recorder::Record), 0);
  // The first data call asks for the stop and the closing call still follows. Stopping is no
  // error, and the block shown to the callback stays in the file, so the length is 56 plus its
  // count.
  ASSERT_EQ(stopper.calls.size(), 2u);
  const Bytes out = Read(cut);
  EXPECT_EQ(out.size(), 56u + static_cast<size_t>(stopper.calls[0].count));
  EXPECT_LT(out.size(), Read(full).size());
  EXPECT_EQ(At32(out, 52), out.size() - 56) << "the header describes what was written";

  Recorder encoder;
  // 1920 one-byte samples are exactly ten frames. They arrive in the first call as 6 + 480 + 8 =
  // 494 bytes, the two extra groups of four following frames 4 and 8.
  const std::string wave = Put("e.wav", Wave(13, Bytes(192 * 10, 0x90)));
  ASSERT_EQ(convert_file_locally(wave.c_str(), 13, dir_.File("e.vox").c_str(), 1, &encoder, &Recorder::Record), 0);
  ASSERT_GE(encoder.calls.size(), 2u);
  EXPECT_EQ(encoder.calls[0].phase, 3);
  EXPECT_EQ(encoder.calls[0].count, 6 + 10 * 48 + 2 * 4);
  EXPECT_EQ(encoder.calls.back().last, 1);
}

TEST_F(AudioConversionTest, ConversionsOnTwoThreadsGiveTheSerialBytes) {
  const std::string a = Put("a.wav", Wave(14, Pcm16(Sine(8000, 300, 9000))));
  const std::string b = Put("b.wav", Wave(13, Bytes(8000, 0x30)));
  // Joins the stream and the decoded file, so one comparison covers both directions. The tag is
  // part of both file names and keeps the threads from writing to the same files.
  auto run = [&](const std::string& source, int format, const std::string& tag) {
    const std::string stream = dir_.File(tag + ".vox"), back = dir_.File(tag + ".out");
    EXPECT_EQ(convert_file_locally(source.c_str(), format, stream.c_str(), 1, nullptr, nullptr), 0);
    EXPECT_EQ(convert_file_locally(stream.c_str(), 1, back.c_str(), 3, nullptr, nullptr), 0);
    Bytes both = Read(stream);
    const Bytes decoded = Read(back);
    both.insert(both.end(), decoded.begin(), decoded.end());
    return both;
  };
  const Bytes serial_a = run(a, 14, "sa"), serial_b = run(b, 13, "sb");
  ASSERT_FALSE(serial_a.empty());
  for (int round = 0; round < 3; ++round) {
    Bytes got_a, got_b;
    {
      thread::WorkerGroup group;
      group.Start([&] { got_a = run(a, 14, "ta"); });
      group.Start([&] { got_b = run(b, 13, "tb"); });
      // The tasks fill got_a and got_b by reference, so both must have ended before the comparison
      // reads them.
      group.StopAndJoin();
    }
    EXPECT_EQ(got_a, serial_a);
    EXPECT_EQ(got_b, serial_b);
  }
}

TEST_F(AudioConversionTest, ClassifyWaveFile) {
  const Bytes data(400, 0x80);
  auto with = [&](int format, auto change) {
    Bytes b = Wave(format, data);
    change(b);
    return b;
  };
  Bytes stream_wave(kStreamWaveHeaderBytes);
  make_stream_wave_header(CelpSettings(), nullptr, stream_wave.data());
  // The data size is the last field of the 192-byte header; it is set by hand to match the 96
  // bytes appended next.
  Set32(stream_wave, 188, 96);
  stream_wave.insert(stream_wave.end(), 96, 0x11);
  // Positive results are format numbers, negative ones tell which check failed. Forty zero bytes
  // give -1 and not -4, so length is judged before the RIFF mark. 401 is one byte more than the
  // file holds, and 0xFFFFFFF0 plus 20 would wrap to 4 in 32 bits.
  const struct {
    const char* name;
    Bytes file;
    int expected;
  } cases[] = {
      {"8-bit 11025", Wave(2, data), 2},
      {"16-bit 11025", Wave(3, data), 3},
      {"8-bit 8000", Wave(13, data), 13},
      {"16-bit 8000", Wave(14, data), 14},
      {"compressed stream", stream_wave, 10},
      {"short", Bytes(40, 0), -1},
      {"stereo", with(14, [](Bytes& b) { b[22] = 2; }), -1},
      {"22050 Hz", with(14, [](Bytes& b) { Set32(b, 24, 22050); }), -1},
      {"no RIFF", with(14, [](Bytes& b) { b[3] = 'X'; }), -4},
      {"no WAVE", with(14, [](Bytes& b) { b[11] = 'X'; }), -5},
      {"no fmt", with(14, [](Bytes& b) { b[14] = 'X'; }), -6},
      {"small fmt", with(14, [](Bytes& b) { Set32(b, 16, 8); }), -7},
      {"tag 3", with(14, [](Bytes& b) { b[20] = 3; }), -8},
      {"LIST next", with(14, [](Bytes& b) { std::memcpy(b.data() + 36, "LIST", 4); }), -9},
      {"data too long", with(14, [](Bytes& b) { Set32(b, 52, 401); }), -10},
      {"fact too long", with(14, [](Bytes& b) { Set32(b, 40, 100000); }), -10},
      {"fmt too long", with(14, [](Bytes& b) { Set32(b, 16, 0xFFFFFFF0u); }), -10},
  };
  for (const auto& c : cases) {
    const std::string path = Put("c.wav", c.file);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint32_t data_bytes = 0;
    EXPECT_EQ(classify_wave_file(f, &data_bytes), c.expected) << c.name;
    if (c.expected > 0) {
      EXPECT_EQ(std::ftell(f), c.expected == 10 ? 192 : 56) << c.name << ": left at the data";
      EXPECT_EQ(data_bytes, c.expected == 10 ? 96u : 400u) << c.name;
    }
    std::fclose(f);
  }
}

TEST_F(AudioConversionTest, ProbeComponentStartAndFileSize) {
  const struct {
    // 0x01 is accepted with 0x00 after it, while a lone 0x01 or 0x01 0x01 is refused.
    Bytes start;
    int expected;
  } cases[] = {{{0x01, 0x00, 0x41}, 0}, {{0xE9, 0x41}, 0}, {{'A', 'B'}, -1}, {{0x01}, -1}, {{0x01, 0x01}, -1}};
  for (const auto& c : cases) {
    const std::string path = Put("p", c.start);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(probe_component_start(f), c.expected) << int{c.start[0]};
    EXPECT_EQ(std::ftell(f), 0) << "rewound";
    std::fclose(f);
  }
  EXPECT_EQ(file_size(Put("sized", Bytes(12345, 1)).c_str()), 12345);
  EXPECT_EQ(file_size(dir_.File("missing").c_str()), 0);
  EXPECT_EQ(file_size(nullptr), 0);
}

TEST_F(AudioConversionTest, StreamWaveHeaderTakesItsNumbersFromTheSettingsFile) {
  const CelpSettings defaults = ReadCelpSettings(dir_.File("missing.ini"));
  EXPECT_EQ(defaults.samples_per_sec, 42);
  EXPECT_EQ(defaults.avg_bytes_per_sec, 2042);
  EXPECT_EQ(defaults.block_align, 48);
  EXPECT_EQ(defaults.bits_per_sample, 384);
  // No line sets the bits per sample, so the header below must show the default 384 beside the
  // three values read from this text.
  const CelpSettings s =
      ReadCelpSettings(dir_.Write("celp.ini", "[main]\r\nSamplesPerSec=50\r\nAvgBytesPerSec=2400\r\nBlockAlign=47\r\n"));
  Bytes h(kStreamWaveHeaderBytes);
  Bytes extra(kStreamWaveExtraBytes, 0x77);
  make_stream_wave_header(s, extra.data(), h.data());
  EXPECT_EQ(Text(Bytes(h.begin(), h.begin() + 4)), "RIFF");
  // The format chunk's body starts at 20 and takes 152 bytes, which puts fact at 172; its 12 bytes
  // put data at 184, and 8 more end the header at 192.
  EXPECT_EQ(At32(h, 16), 152u);
  EXPECT_EQ(h[20] | (h[21] << 8), 17493);
  EXPECT_EQ(At32(h, 24), 50u);
  EXPECT_EQ(At32(h, 28), 2400u);
  EXPECT_EQ(h[32] | (h[33] << 8), 47);
  EXPECT_EQ(h[34] | (h[35] << 8), 384);
  EXPECT_EQ(h[36] | (h[37] << 8), 132);
  EXPECT_EQ(h[38], 0x77);
  EXPECT_EQ(h[171], 0x77);
  EXPECT_EQ(Text(Bytes(h.begin() + 172, h.begin() + 176)), "fact");
  EXPECT_EQ(Text(Bytes(h.begin() + 184, h.begin() + 188)), "data");
}

}  // namespace
}  // namespace nim::fennor
