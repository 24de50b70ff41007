#pragma once
// Test signals and measurements shared by the codec's tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "messaging/codec/celp_constants.h"
#include "messaging/codec/stream_codec.h"
#include "messaging/codec/voice_converter.h"

namespace nim::codec::testing {

constexpr double kPi = 3.14159265358979323846;

// 16-bit little-endian bytes of samples.
inline std::vector<uint8_t> Pcm16(const std::vector<double>& samples) {
  std::vector<uint8_t> bytes;
  for (double s : samples) {
    const int v = static_cast<int>(std::lround(std::max(-32767.0, std::min(32767.0, s))));
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  return bytes;
}

inline std::vector<double> FromPcm16(const std::vector<uint8_t>& bytes) {
  std::vector<double> samples;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    samples.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return samples;
}

// A voiced sound: a pulse train of the period through two resonators,
// scaled to the peak.
inline std::vector<double> Voiced(size_t count, int period, double peak) {
  std::vector<double> out(count);
  double y1[3] = {0, 0, 0}, y2[3] = {0, 0, 0};
  const double f1 = 700.0, f2 = 1300.0, r = 0.97;
  const double a1 = 2 * r * std::cos(2 * kPi * f1 / 8000), a2 = 2 * r * std::cos(2 * kPi * f2 / 8000);
  double largest = 0;
  for (size_t n = 0; n < count; ++n) {
    const double x = (n % static_cast<size_t>(period)) == 0 ? 1.0 : 0.0;
    const double first = x + a1 * y1[0] - r * r * y1[1];
    y1[1] = y1[0];
    y1[0] = first;
    const double second = first + a2 * y2[0] - r * r * y2[1];
    y2[1] = y2[0];
    y2[0] = second;
    out[n] = second;
    largest = std::max(largest, std::fabs(second));
  }
  for (double& v : out) v *= peak / largest;
  return out;
}

// A chirp from f0 to f1 Hz at 8000 Hz.
inline std::vector<double> Chirp(size_t count, double f0, double f1, double amplitude) {
  std::vector<double> out(count);
  double phase = 0;
  for (size_t n = 0; n < count; ++n) {
    const double f = f0 + (f1 - f0) * static_cast<double>(n) / static_cast<double>(count);
    phase += 2 * kPi * f / 8000;
    out[n] = amplitude * std::sin(phase);
  }
  return out;
}

inline std::vector<double> Sine(size_t count, double frequency, double rate, double amplitude) {
  std::vector<double> out(count);
  for (size_t n = 0; n < count; ++n) out[n] = amplitude * std::sin(2 * kPi * frequency * static_cast<double>(n) / rate);
  return out;
}

// Encodes everything with one converter and a large output buffer.
inline std::vector<uint8_t> Encode(VoiceConverter& converter, const std::vector<uint8_t>& input, int format) {
  std::vector<uint8_t> out(input.size() + 4096);
  ConversionBuffers b;
  b.input = input.data();
  b.input_length = input.size();
  b.output = out.data();
  b.output_capacity = out.size();
  converter.encode_block(b, format);
  out.resize(b.output_produced);
  return out;
}

// The frames of a stream this encoder wrote: 6 header bytes before the first,
// 4 before every fourth after it.
inline std::vector<std::vector<uint8_t>> Frames(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  for (size_t i = 0;; ++i) {
    at += i == 0 ? 6 : (i % 4 == 0 ? 4 : 0);
    if (at + kFrameBytes > stream.size()) break;
    frames.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + kFrameBytes));
    at += kFrameBytes;
  }
  return frames;
}

inline std::vector<uint8_t> Decode(VoiceConverter& converter, const std::vector<uint8_t>& stream, int format) {
  std::vector<uint8_t> out;
  uint8_t frame_out[1024];
  for (const auto& frame : Frames(stream)) {
    const long written = converter.decode_frame(frame.data(), format, frame_out);
    if (written > 0) out.insert(out.end(), frame_out, frame_out + written);
  }
  return out;
}

// Decodes with the codec, after a reset, in calls of at most `chunk` input
// bytes into an output of `capacity` bytes; stops at a call that fails or
// consumes nothing.
inline std::vector<uint8_t> DecodeInChunks(StreamCodec& codec, const std::vector<uint8_t>& in, int source, int target,
                                           size_t chunk, size_t capacity = 1 << 20) {
  codec.reset_codec(1);
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(capacity);
  size_t at = 0;
  while (at + 1 < in.size()) {
    ConversionBuffers b;
    b.input = in.data() + at;
    b.input_length = std::min(chunk, in.size() - at);
    b.output = buffer.data();
    b.output_capacity = buffer.size();
    if (codec.decode_block(b, DecodeFormats(source, target)) != 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(b.output_produced));
    if (b.input_consumed == 0) break;
    at += b.input_consumed;
  }
  return out;
}

inline double Energy(const std::vector<double>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += x[i] * x[i];
  return e;
}

}  // namespace nim::codec::testing
