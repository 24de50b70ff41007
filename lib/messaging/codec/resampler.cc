#include "messaging/codec/resampler.h"

#include <cmath>
#include <vector>

#include "check/invariant.h"

namespace nim::codec {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Windowed sinc at the odd indices -(taps-1) to taps-1: sin(arg i) divided
// by (pi/2) i, times the Hamming window 0.54 + 0.46 cos(window i), times the
// number of phases, so that every phase passes a constant unchanged.
std::vector<float> Design(int taps, double arg, double window, double phases) {
  std::vector<float> h(static_cast<size_t>(taps));
  for (int j = 0; j < taps; ++j) {
    const int i = 2 * j - (taps - 1);
    h[static_cast<size_t>(j)] = static_cast<float>(std::sin(arg * i) / (kPi / 2.0 * i) *
                                                   (0.54 + 0.46 * std::cos(window * i)) * phases);
  }
  return h;
}

// Polyphase: output k of a group of `Step` inputs sits at upsampled position
// k * Step; phase p = (k * Step) mod Phases takes taps p, p + Phases, ...
// against the input samples at and before that position. Works group by
// group on the stack, so converting allocates nothing.
template <int Phases, int Step, int PerPhase>
size_t Run(const float* taps, float* history, const float* in, size_t count, float* out) {
  NIM_ASSERT(count % Step == 0);
  float line[PerPhase - 1 + Step];
  size_t written = 0;
  for (size_t group = 0; group < count; group += Step) {
    for (int i = 0; i < PerPhase - 1; ++i) line[i] = history[i];
    for (int i = 0; i < Step; ++i) line[PerPhase - 1 + i] = in[group + static_cast<size_t>(i)];
    for (int k = 0; k < Phases; ++k) {
      const int position = k * Step;
      const int newest = position / Phases + PerPhase - 1;
      const int phase = position % Phases;
      float sum = 0.0f;
      for (int t = 0; t < PerPhase; ++t) sum += taps[phase + t * Phases] * line[newest - t];
      out[written++] = sum;
    }
    for (int i = 0; i < PerPhase - 1; ++i) history[i] = line[Step + i];
  }
  return written;
}

}  // namespace

const float* Downsampler11To8::Taps() {
  // The cut-off sits at 3500 Hz, below the 4000 Hz the 8000 Hz output can
  // carry; a cut-off above it would fold 4-5.5 kHz back into the speech band.
  static const std::vector<float> taps = Design(kTaps, 2.0 * kPi * 3500.0 / 88200.0 / 2.0, 0.024544, kPhases);
  return taps.data();
}

void Downsampler11To8::Reset() {
  for (float& h : history_) h = 0.0f;
}

size_t Downsampler11To8::Process(const float* in, size_t count, float* out) {
  return Run<kPhases, kStep, kTapsPerPhase>(Taps(), history_, in, count, out);
}

const float* Upsampler8To11::Taps() {
  static const std::vector<float> taps = Design(kTaps, 0.13566, 0.017850, kPhases);
  return taps.data();
}

void Upsampler8To11::Reset() {
  for (float& h : history_) h = 0.0f;
}

size_t Upsampler8To11::Process(const float* in, size_t count, float* out) {
  return Run<kPhases, kStep, kTapsPerPhase>(Taps(), history_, in, count, out);
}

}  // namespace nim::codec
