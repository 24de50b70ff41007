// Encoding and decoding the compressed voice stream, the subband frames of
// format 20 and the CVSD of format 21: samples per second, the real-time
// factor (seconds of 8000 Hz speech converted per second of work), and heap
// allocations per frame, which the codec's design keeps at none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <vector>

#include "messaging/audio_files.h"
#include "messaging/codec/cvsd.h"
#include "messaging/codec/subband_codec.h"
#include "messaging/codec/voice_converter.h"
#include "messaging/local_conversion.h"

namespace {

// Running count of heap requests, raised by the replaced operator new and never lowered, since the
// deletes leave it alone. BM_Encode and BM_Decode use only the difference between two readings
// around the codec calls, so what the setup allocated does not matter.
std::atomic<long> g_allocations{0};

}  // namespace

// Counts every allocation of the process; the benchmarks read the count
// around their loops. GCC takes the replaced pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Relaxed order is enough because the count guards no other data; only its total is read.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, while operator new
  // must return a non-null pointer even for size 0. Asking for one byte keeps the two cases apart.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced new comes from malloc, so both forms of delete must hand it to free.
// The sized form is replaced too because the compiler may call either one.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using nim::codec::ConversionBuffers;
using nim::codec::VoiceConverter;

constexpr int kFrames = 250;  // 6 seconds

// Builds 250 * 192 = 48000 samples as 96000 bytes of 16-bit PCM, low byte first. The three sines
// peak at 12000 + 6000 + 3000 = 21000 at most, so no sample overflows 16 bits. The result is the
// same on every call, which keeps runs comparable.
std::vector<uint8_t> Speechlike() {
  std::vector<uint8_t> bytes;
  double phase = 0;
  for (int n = 0; n < kFrames * 192; ++n) {
    // The pitch glides between 40 and 200 Hz. Adding each step to phase, rather than computing it
    // from n, keeps the wave continuous while the frequency changes.
    const double f = 120 + 80 * std::sin(n / 4000.0);
    phase += 2 * 3.14159265358979 * f / 8000;
    const double s = 12000 * std::sin(phase) + 6000 * std::sin(3.1 * phase) + 3000 * std::sin(7.3 * phase);
    const int v = static_cast<int>(s);
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  return bytes;
}

// Encodes the whole input in one call, using out as working space whose size is the capacity given
// to the converter. Only the output_produced bytes are copied into the result, so out must be
// sized beforehand and may be longer than the stream.
std::vector<uint8_t> EncodeAll(VoiceConverter& converter, const std::vector<uint8_t>& input, std::vector<uint8_t>& out) {
  ConversionBuffers b;
  b.input = input.data();
  b.input_length = input.size();
  b.output = out.data();
  b.output_capacity = out.size();
  converter.encode_block(b, nim::codec::kFormatPcm16At8000);
  return std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(b.output_produced));
}

// Expects each iteration to have handled kFrames frames. A frame is 192 / 8000 = 0.024 seconds of
// speech, so one pass counts as 6 seconds; if it takes 3 ms, realtime_x shows 2000.
void Report(benchmark::State& state, long allocations) {
  const double frames = static_cast<double>(state.iterations()) * kFrames;
  state.SetItemsProcessed(static_cast<int64_t>(frames * 192));  // samples
  state.counters["realtime_x"] =
      benchmark::Counter(frames * 0.024, benchmark::Counter::kIsRate);  // seconds of speech per second
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames;
}

void BM_Encode(benchmark::State& state) {
  const std::vector<uint8_t> input = Speechlike();
  std::vector<uint8_t> out(input.size());
  VoiceConverter converter;
  EncodeAll(converter, input, out);  // first use builds the tables
  long allocations = 0;
  for (auto _ : state) {
    // The same six seconds are fed again on each pass, so a reset is requested first rather than
    // continuing from the end of the previous pass.
    converter.RequestReset();
    ConversionBuffers b;
    b.input = input.data();
    b.input_length = input.size();
    b.output = out.data();
    b.output_capacity = out.size();
    const long before = g_allocations.load();
    converter.encode_block(b, nim::codec::kFormatPcm16At8000);
    allocations += g_allocations.load() - before;
    benchmark::DoNotOptimize(b.output_produced);
  }
  Report(state, allocations);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const std::vector<uint8_t> input = Speechlike();
  std::vector<uint8_t> scratch(input.size());
  VoiceConverter encoder;
  // The frame pointers collected below point into this vector, so it must stay alive and unchanged
  // until the last decode.
  const std::vector<uint8_t> stream = EncodeAll(encoder, input, scratch);
  // The frames' offsets: 6 header bytes before the first, 4 before every fourth.
  std::vector<const uint8_t*> frames;
  for (size_t i = 0, at = 0; i < kFrames; ++i) {
    // Offsets come out as 6, 54, 102 and 150 for the first four frames; the fifth starts at 150 +
    // 48 + 4 = 202.
    at += i == 0 ? 6 : (i % 4 == 0 ? 4 : 0);
    frames.push_back(stream.data() + at);
    at += 48;
  }
  VoiceConverter decoder;
  // At 11025 Hz a frame of 192 samples becomes about 265 samples, or 530 bytes of 16-bit PCM, so
  // 600 leaves some room. A format with a higher rate would need a larger buffer.
  uint8_t out[600];
  // One frame is decoded in the measured format before counting starts, so allocations made by a
  // first decode stay out of the figure.
  decoder.decode_frame(frames[0], format, out);
  long allocations = 0;
  for (auto _ : state) {
    decoder.RequestReset();
    const long before = g_allocations.load();
    for (const uint8_t* frame : frames) benchmark::DoNotOptimize(decoder.decode_frame(frame, format, out));
    allocations += g_allocations.load() - before;
  }
  Report(state, allocations);
}
// mu-law at 8000 Hz, and 16-bit PCM at 11025 Hz through the rate converter.
BENCHMARK(BM_Decode)->Arg(4)->Arg(3)->Unit(benchmark::kMillisecond);

// One minute of speech-like sound converted file to file: 14 to 1 (arg 0)
// and 1 to 14 (arg 1), headers, reads and writes included.
void BM_ConvertFileMinute(benchmark::State& state) {
  namespace fs = std::filesystem;
  // The random suffix keeps runs that overlap from sharing files.
  const fs::path folder = fs::temp_directory_path() / ("voice_codec_bench_" + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  const std::string wave = (folder / "minute.wav").string(), stream = (folder / "minute.vox").string(),
                    back = (folder / "back.wav").string();
  {
    const std::vector<uint8_t> six_seconds = Speechlike();
    std::vector<uint8_t> data;
    // Ten copies of the six seconds make the 60 seconds that realtime_x counts per iteration
    // below.
    for (int i = 0; i < 10; ++i) data.insert(data.end(), six_seconds.begin(), six_seconds.end());
    uint8_t header[nim::fennor::kWaveHeaderBytes];
    nim::fennor::make_wave_header(14, static_cast<uint32_t>(data.size()), header);
    // The stream closes at the end of this block, which flushes the file before the conversion
    // opens it.
    std::ofstream out(wave, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  const bool decode = state.range(0) == 1;
  // Encoding once up front gives the decoding direction its input. On failure the timed loop runs
  // no passes, and the folder is still removed at the end.
  if (nim::fennor::convert_file_locally(wave.c_str(), 14, stream.c_str(), 1, nullptr, nullptr) != 0) {
    state.SkipWithError("encoding the minute failed");
  }
  for (auto _ : state) {
    const int result = decode ? nim::fennor::convert_file_locally(stream.c_str(), 1, back.c_str(), 14, nullptr, nullptr)
                              : nim::fennor::convert_file_locally(wave.c_str(), 14, stream.c_str(), 1, nullptr, nullptr);
    if (result != 0) state.SkipWithError("conversion failed");
  }
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 60.0, benchmark::Counter::kIsRate);
  fs::remove_all(folder);
}
BENCHMARK(BM_ConvertFileMinute)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Samples per second and the real-time factor for `samples` per iteration.
void ReportSamples(benchmark::State& state, int samples) {
  const double total = static_cast<double>(state.iterations()) * samples;
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["realtime_x"] = benchmark::Counter(total / 8000.0, benchmark::Counter::kIsRate);
}

// Returns at most count samples, and fewer if count exceeds the 48000 available. The cast to
// int16_t restores the sign: bytes FE FF join to 65534, become -2, and are divided by 32 to give
// -0.0625.
std::vector<float> SpeechlikeSamples(size_t count) {
  const std::vector<uint8_t> bytes = Speechlike();
  std::vector<float> samples;
  for (size_t i = 0; i + 1 < bytes.size() && samples.size() < count; i += 2) {
    samples.push_back(static_cast<float>(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8))) / 32.0f);
  }
  return samples;
}

void BM_SubbandEncodeFrame(benchmark::State& state) {
  const std::vector<float> samples = SpeechlikeSamples(nim::codec::kSubbandFrameSamples * 16);
  nim::codec::SubbandEncoder encoder;
  uint32_t words[nim::codec::kSubbandMaxWords];
  size_t frame = 0;
  for (auto _ : state) {
    // Cycles through 16 consecutive frames so that the encoder meets varied input; its state
    // carries over from one iteration to the next.
    const float* in = samples.data() + (frame++ % 16) * nim::codec::kSubbandFrameSamples;
    benchmark::DoNotOptimize(encoder.subband_encode_frame(in, nim::codec::kSubbandMaxWords, words));
  }
  ReportSamples(state, nim::codec::kSubbandFrameSamples);
}
BENCHMARK(BM_SubbandEncodeFrame);

void BM_SubbandDecodeFrame(benchmark::State& state) {
  const std::vector<float> samples = SpeechlikeSamples(nim::codec::kSubbandFrameSamples * 16);
  nim::codec::SubbandEncoder encoder;
  std::vector<std::vector<uint32_t>> frames;
  uint32_t words[nim::codec::kSubbandMaxWords];
  for (size_t f = 0; f < 16; ++f) {
    const int n = encoder.subband_encode_frame(samples.data() + f * nim::codec::kSubbandFrameSamples,
                                               nim::codec::kSubbandMaxWords, words);
    // The words are copied out at the length the encoder returned, because the next frame
    // overwrites the same array.
    frames.emplace_back(words, words + n);
  }
  nim::codec::SubbandDecoder decoder;
  float out[nim::codec::kSubbandFrameSamples];
  size_t frame = 0;
  for (auto _ : state) {
    const std::vector<uint32_t>& f = frames[frame++ % 16];
    benchmark::DoNotOptimize(decoder.subband_decode_frame(f.data(), static_cast<int>(f.size()), out));
  }
  ReportSamples(state, nim::codec::kSubbandFrameSamples);
}
BENCHMARK(BM_SubbandDecodeFrame);

// 192 samples into 72 bytes.
void BM_CvsdEncode(benchmark::State& state) {
  std::vector<float> samples = SpeechlikeSamples(192);
  // SpeechlikeSamples yields sample values divided by 32; this brings them to the scale the CVSD
  // codec is given.
  for (float& s : samples) s /= nim::codec::kCvsdSampleScale;
  nim::codec::CvsdCodec codec;
  uint8_t out[72];
  for (auto _ : state) {
    // The count is passed by address, so it is set afresh for each call in case the codec changes
    // it. The 72 output bytes hold 576 bits, three for each of the 192 samples.
    int count = 192;
    benchmark::DoNotOptimize(codec.cvsd_encode(samples.data(), &count, out, 0));
  }
  ReportSamples(state, 192);
}
BENCHMARK(BM_CvsdEncode);

// 72 bytes into 192 samples.
void BM_CvsdDecode(benchmark::State& state) {
  std::vector<float> samples = SpeechlikeSamples(192);
  for (float& s : samples) s /= nim::codec::kCvsdSampleScale;
  nim::codec::CvsdCodec encoder;
  uint8_t bytes[72];
  int count = 192;
  encoder.cvsd_encode(samples.data(), &count, bytes, 0);
  // A separate codec object decodes, so it does not start from the state that encoding left
  // behind.
  nim::codec::CvsdCodec codec;
  float out[192];
  for (auto _ : state) {
    int available = 72;
    benchmark::DoNotOptimize(codec.cvsd_decode(bytes, &available, out, 0));
  }
  ReportSamples(state, 192);
}
BENCHMARK(BM_CvsdDecode);

}  // namespace

BENCHMARK_MAIN();
