/*
 * Converts between the outside sample formats and the 192-sample float frames the codec works on.
 * On the way in, Layout describes how a format is read, ReadSample brings each sample to a common
 * scale, and InputAdapter resamples 11025 Hz material. On the way out, OutputWriter scales, rounds
 * and packs a frame, resampling first for formats 2 and 3. The resamplers keep memory between
 * blocks, so each conversion needs its own adapter or writer, with blocks passed in order.
 */
#include "messaging/codec/audio_formats.h"

#include <atomic>
#include <cmath>

#include "messaging/codec/g711.h"

namespace nim::codec {

namespace {

#ifndef FENLIB_XML_TRACE
// Relaxed access is enough, as no other data is published along with the scale.
std::atomic<float> g_mulaw_scale{1.0f};
#endif

// 24 ms is 264.6 samples, cut to 264 so that a block stands to the 192-sample frame as exactly 11
// to 8.
constexpr int kSamplesAt11025 = 264;  // 24 ms at 11025 Hz

int16_t Little16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }

// How a source format is read: sample width, the stride between the samples
// taken (dropping the others decimates 22050 and 44100 Hz and keeps the left
// channel of stereo), and whether the taken samples are at 11025 Hz.
struct InputLayout {
  int bytes_per_sample;  // 1: mu-law or unsigned 8-bit; 2: signed 16-bit
  bool mulaw;
  bool reversed;
  int stride;            // in samples
  bool at_11025;
};

// The stride multiplies the rate reduction by the channel count: 44100 Hz stereo gives 4 * 2 = 8.
// On false, the layout is not filled in and must not be read.
bool Layout(int format, InputLayout& l) {
  switch (format) {
    case 4: case 15: l = {1, true, false, 1, false}; return true;
    case 5: l = {1, true, true, 1, false}; return true;
    case 13: l = {1, false, false, 1, false}; return true;
    case 14: l = {2, false, false, 1, false}; return true;
    case 2: l = {1, false, false, 1, true}; return true;
    case 3: l = {2, false, false, 1, true}; return true;
    case 22: case 24: l = {1, false, false, 2, true}; return true;   // 22050 mono, 11025 stereo
    case 23: case 25: l = {2, false, false, 2, true}; return true;
    case 26: case 28: l = {1, false, false, 4, true}; return true;   // 22050 stereo, 44100 mono
    case 27: case 29: l = {2, false, false, 4, true}; return true;
    case 30: l = {1, false, false, 8, true}; return true;            // 44100 stereo
    case 31: l = {2, false, false, 8, true}; return true;
    default: return false;
  }
}

// PCM of either width lands on the same scale, -1024 up to just under 1024: the 8-bit value 192
// gives 64 * 8 = 512, and the 16-bit value 16384 gives 16384 / 32 = 512.
float ReadSample(const InputLayout& l, const uint8_t* p) {
  if (l.mulaw) return static_cast<float>(MulawExpand(l.reversed ? ReverseBits(*p) : *p));
  if (l.bytes_per_sample == 1) return static_cast<float>((static_cast<int>(*p) - 128) * 8);
  return static_cast<float>(Little16(p)) * 0.03125f;
}

// Rounds to the nearest integer within [low, high]; a sample that is not a
// number (a damaged stream) is written as silence.
int Clip(float value, int low, int high) {
  // Has to come first: a NaN fails both range tests below and would reach lround, whose result for
  // it is unspecified. The test relies on NaN comparing unequal to itself, which fast-math
  // compiler options may remove.
  if (!(value == value)) return 0;
  if (value <= static_cast<float>(low)) return low;
  if (value >= static_cast<float>(high)) return high;
  return static_cast<int>(std::lround(value));
}

// Undoes the input scale: 512 becomes 64 and is stored as 192. Silence is 128, and the symmetric
// limits keep the bytes within 1 to 255.
void WritePcm8(const float* samples, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(Clip(samples[i] * 0.125f, -127, 127) + 128);
}

void WritePcm16(const float* samples, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    // The factor 32 reverses the 1/32 in ReadSample: 512 becomes 16384, stored as the bytes 00 40.
    const int v = Clip(samples[i] * 32.0f, -32767, 32767);
    out[2 * i] = static_cast<uint8_t>(v & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  }
}

}  // namespace

// The trace build has no scale: its mu-law output is the decoded sample.
#ifndef FENLIB_XML_TRACE
extern "C" float set_mulaw_scale(float scale) {
  g_mulaw_scale.store(scale, std::memory_order_relaxed);
  return scale;
}

float MulawScale() { return g_mulaw_scale.load(std::memory_order_relaxed); }
#endif

// Counts the samples that the stride skips as well: format 31 needs 264 * 8 * 2 = 4224 bytes,
// format 4 only 192.
size_t InputBlockBytes(int format) {
  InputLayout l;
  if (!Layout(format, l)) return 0;
  const size_t samples = l.at_11025 ? kSamplesAt11025 : kFrameSamples;
  return samples * static_cast<size_t>(l.stride * l.bytes_per_sample);
}

// Formats 22 to 31 are accepted as input only, so they give 0 here.
size_t OutputFrameBytes(int format) {
  switch (format) {
    case 4: case 5: case 13: case 15: return kFrameSamples;
    case 14: return 2 * kFrameSamples;
    case 2: return kSamplesAt11025;
    case 3: return 2 * kSamplesAt11025;
    default: return 0;
  }
}

bool InputAdapter::Adapt(int format, const uint8_t* block, float out[kFrameSamples]) {
  InputLayout l;
  if (!Layout(format, l)) return false;
  const size_t step = static_cast<size_t>(l.stride * l.bytes_per_sample);
  // Formats already at 8000 Hz fill the frame directly and leave the downsampler's memory as it
  // was.
  if (!l.at_11025) {
    for (int n = 0; n < kFrameSamples; ++n) out[n] = ReadSample(l, block + static_cast<size_t>(n) * step);
    return true;
  }
  float taken[kSamplesAt11025];
  for (int n = 0; n < kSamplesAt11025; ++n) taken[n] = ReadSample(l, block + static_cast<size_t>(n) * step);
  const size_t produced = downsampler_.Process(taken, kSamplesAt11025, out);
  for (size_t n = produced; n < kFrameSamples; ++n) out[n] = 0.0f;
  return true;
}

size_t OutputWriter::Write(int format, float frame[kFrameSamples], uint8_t* out) {
  switch (format) {
    case 4: case 5: case 15: {
#ifndef FENLIB_XML_TRACE
      // Read once per frame, so a change made by another thread takes effect between frames and
      // never inside one.
      const float scale = MulawScale();
#endif
      for (int n = 0; n < kFrameSamples; ++n) {
#ifndef FENLIB_XML_TRACE
        // The scaling is done in place, so writing the same frame a second time would scale it
        // twice.
        frame[n] *= scale;
#endif
        const uint8_t code = MulawCompress(Clip(frame[n], -kMulawClip - 1, kMulawClip + 1));
        out[n] = format == 5 ? ReverseBits(code) : code;
      }
      return kFrameSamples;
    }
    case 13:
      WritePcm8(frame, kFrameSamples, out);
      return kFrameSamples;
    case 14:
      WritePcm16(frame, kFrameSamples, out);
      return 2 * kFrameSamples;
    case 2: case 3: {
      // Holds 264 samples, so the upsampler must not yield more than that from one frame.
      float resampled[kSamplesAt11025];
      const size_t count = upsampler_.Process(frame, kFrameSamples, resampled);
      if (format == 2) {
        WritePcm8(resampled, count, out);
        return count;
      }
      WritePcm16(resampled, count, out);
      // Bytes follow the count the upsampler returned, so callers should advance by this result.
      return 2 * count;
    }
    default:
      return 0;
  }
}

}  // namespace nim::codec
