/*
 * Turns 192 speech samples into a 48-byte frame by trying candidates against its own copy of the
 * decoder. EncodeFrame first fixes the frame's filter in AnalyseFrame, then runs EncodeSubframe in
 * time order, where lag and taps are settled before the excitation vectors, and packs last. Chosen
 * indices go straight into the mirror's fields and are decoded there at once, so later choices
 * start from the state those indices produce. The weighting memories advance with the real
 * signals, while trial filtering works on copies.
 */
#include "messaging/codec/celp_encoder.h"

#include <cmath>
#include <cstring>

#include "messaging/codec/codec_tables.h"
#include "messaging/codec/lpc.h"

namespace nim::codec {

namespace {

struct Weighting {
  float numerator[kOrder + 1];
  float denominator[kOrder + 1];
};

// Scales a[i] by the i-th power of each factor, giving A(z/0.9) over A(z/0.4): a[2], for example,
// is multiplied by 0.81 above and 0.16 below. The ratio tolerates more error near the spectral
// peaks of speech, where the ear notices it less.
Weighting MakeWeighting(const float* a) {
  Weighting w;
  float gn = 1.0f, gd = 1.0f;
  w.numerator[0] = w.denominator[0] = 1.0f;
  for (int i = 1; i <= kOrder; ++i) {
    gn *= CelpEncoder::kWeightNumerator;
    gd *= CelpEncoder::kWeightDenominator;
    w.numerator[i] = a[i] * gn;
    w.denominator[i] = a[i] * gd;
  }
  return w;
}

// One sample through A(z/g1)/A(z/g2), memories newest first.
float WeightSample(const Weighting& w, float x, float* in_memory, float* out_memory) {
  float y = x;
  for (int i = 1; i <= kOrder; ++i) y += w.numerator[i] * in_memory[i - 1] - w.denominator[i] * out_memory[i - 1];
  // Shifting from the oldest slot down copies each value before it is overwritten.
  for (int i = kOrder - 1; i > 0; --i) {
    in_memory[i] = in_memory[i - 1];
    out_memory[i] = out_memory[i - 1];
  }
  in_memory[0] = x;
  out_memory[0] = y;
  return y;
}

// One sample through 1/A(z), memory newest first.
float SynthesiseSample(const float* a, float x, float* memory) {
  float y = x;
  for (int i = 1; i <= kOrder; ++i) y -= a[i] * memory[i - 1];
  for (int i = kOrder - 1; i > 0; --i) memory[i] = memory[i - 1];
  memory[0] = y;
  return y;
}

float Dot(const float* x, const float* y, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += x[i] * y[i];
  return sum;
}

}  // namespace

// The mirror and the synthesised-speech weighting memories must be cleared together, because those
// memories follow the mirror's output.
void CelpEncoder::Reset() {
  for (float& s : analysis_) s = 0.0f;
  for (double& k : analysed_k_) k = 0.0;
  mirror_.celp_reset();
  for (int i = 0; i < kOrder; ++i) {
    speech_weight_in_[i] = speech_weight_out_[i] = 0.0f;
    synth_weight_in_[i] = synth_weight_out_[i] = 0.0f;
  }
}

void CelpEncoder::EncodeFrame(const float samples[kFrameSamples], uint8_t out[kFrameBytes]) {
  std::memmove(analysis_, analysis_ + kFrameSamples, kHistory * sizeof(float));
  std::memcpy(analysis_ + kHistory, samples, kFrameSamples * sizeof(float));
  AnalyseFrame();
  for (int s = 0; s < kSubframes; ++s) EncodeSubframe(s, samples + s * kSubframeSamples);
  PackFrame(mirror_.fields(), out);
}

void CelpEncoder::AnalyseFrame() {
  const CodecTables& t = Tables();
  float windowed[kFrameSamples];
  const float* current = analysis_ + kHistory;
  for (int n = 0; n < kFrameSamples; ++n) windowed[n] = current[n] * t.analysis_window[n];
  double r[kOrder + 1];
  Autocorrelation(windowed, kFrameSamples, kOrder, r);
  // Raising r[0] by 0.01 percent acts as a faint noise floor and keeps the recursion well
  // conditioned on almost predictable input. A frame of zeros still has r[0] = 0 and ends with
  // zero reflection coefficients.
  r[0] *= kWhiteNoiseFactor;
  double a[kOrder + 1];
  double k[kOrder + 1];
  Levinson(r, kOrder, a, k);
  ExpandBandwidth(a, kOrder, kBandwidthExpansion);
  // The conversion writes from the highest coefficient down and may stop halfway, so the fallback
  // replaces the whole array.
  if (!DirectToReflection(a, kOrder, analysed_k_)) {
    // Rounding pushed a nearly singular predictor over the edge: keep the
    // unexpanded recursion's coefficients, which are within (-1, 1).
    for (int i = 0; i <= kOrder; ++i) analysed_k_[i] = k[i];
  }
  CelpFrameFields& fields = mirror_.fields();
  for (int c = 0; c < kOrder; ++c) {
    fields.reflection[c] = static_cast<uint8_t>(QuantiseReflection(c, static_cast<float>(analysed_k_[c + 1])));
  }
  // The mirror builds its filter from the quantised indices, not from analysed_k_, so the searches
  // below run with the filter the receiver will have.
  mirror_.celp_decode_parameters(kDecodeFilter, 0);
}

// With zero input this returns the ringing of earlier vectors; with a pitch contribution as input
// it returns ringing and pitch response together.
void CelpEncoder::FilterFromState(const float* in, int n, float* out) const {
  const float* a = mirror_.subframe_filter();
  const Weighting w = MakeWeighting(a);
  float synthesis[kOrder], weight_in[kOrder], weight_out[kOrder];
  std::memcpy(synthesis, mirror_.synthesis_memory(), sizeof synthesis);
  std::memcpy(weight_in, synth_weight_in_, sizeof weight_in);
  std::memcpy(weight_out, synth_weight_out_, sizeof weight_out);
  for (int i = 0; i < n; ++i) out[i] = WeightSample(w, SynthesiseSample(a, in[i], synthesis), weight_in, weight_out);
}

void CelpEncoder::EncodeSubframe(int subframe, const float* speech) {
  const CodecTables& t = Tables();
  CelpFrameFields& fields = mirror_.fields();
  // Interpolation must come before the filter is read: the target, the impulse response and both
  // searches of this subframe rest on it.
  mirror_.celp_interpolate_filter(subframe);
  const float* a = mirror_.subframe_filter();
  const Weighting w = MakeWeighting(a);

  // The weighted target, and what the filter states alone contribute to it.
  float target[kSubframeSamples];
  // This advances the speech weighting memories, so it must run exactly once per subframe.
  for (int n = 0; n < kSubframeSamples; ++n) {
    target[n] = WeightSample(w, speech[n], speech_weight_in_, speech_weight_out_);
  }
  float zeros[kSubframeSamples] = {};
  float ringing[kSubframeSamples];
  FilterFromState(zeros, kSubframeSamples, ringing);
  float pitch_target[kSubframeSamples];
  // The filters are linear, so the ringing can be subtracted once and candidates then compared by
  // their response from rest.
  for (int n = 0; n < kSubframeSamples; ++n) pitch_target[n] = target[n] - ringing[n];

  // Impulse response of the weighted synthesis filter from rest.
  float impulse[kSubframeSamples];
  {
    float synthesis[kOrder] = {}, weight_in[kOrder] = {}, weight_out[kOrder] = {};
    for (int n = 0; n < kSubframeSamples; ++n) {
      impulse[n] = WeightSample(w, SynthesiseSample(a, n == 0 ? 1.0f : 0.0f, synthesis), weight_in, weight_out);
    }
  }
  auto filtered = [&impulse](const float* x, float* y) {
    for (int n = 0; n < kSubframeSamples; ++n) {
      float sum = 0.0f;
      for (int m = 0; m <= n; ++m) sum += impulse[n - m] * x[m];
      y[n] = sum;
    }
  };
  // Past excitation at `delay`, extended periodically inside the subframe,
  // which is what the decoder's excitation will be when the pitch dominates.
  const float* memory = mirror_.pitch_memory();
  auto adaptive = [memory](int delay, float* u) {
    float extended[CelpDecoder::kPitchMemory + kSubframeSamples];
    std::memcpy(extended, memory, CelpDecoder::kPitchMemory * sizeof(float));
    for (int n = 0; n < kSubframeSamples; ++n) {
      // Once n reaches the delay, the source is a sample this loop has already written. With a
      // delay of 20, n = 20 repeats the value made at n = 0. The largest delay used, kMaxLag + 1,
      // still lies inside the pitch memory.
      extended[CelpDecoder::kPitchMemory + n] = extended[CelpDecoder::kPitchMemory + n - delay];
      u[n] = extended[CelpDecoder::kPitchMemory + n];
    }
  };

  // Lag: the delay whose filtered past excitation explains most of the target.
  int best_lag = kMinLag;
  float best_score = 0.0f;
  float u[kSubframeSamples], y[kSubframeSamples];
  for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
    adaptive(lag, u);
    filtered(u, y);
    const float correlation = Dot(pitch_target, y, kSubframeSamples);
    const float energy = Dot(y, y, kSubframeSamples);
    // A negative correlation is skipped because squaring would hide its sign. The score is the
    // error removed at the ideal gain: correlation 6 and energy 4 give 9. Ties keep the shorter
    // lag, and if nothing qualifies the lag stays kMinLag.
    if (correlation > 0.0f && energy > 0.0f) {
      const float score = correlation * correlation / energy;
      if (score > best_score) {
        best_score = score;
        best_lag = lag;
      }
    }
  }
  // Tap set: the least weighted error over the three delays around the lag.
  float ys[3][kSubframeSamples];
  for (int j = 0; j < 3; ++j) {
    adaptive(best_lag - 1 + j, u);
    filtered(u, ys[j]);
  }
  float cross[3], gram[3][3];
  for (int i = 0; i < 3; ++i) {
    cross[i] = Dot(pitch_target, ys[i], kSubframeSamples);
    for (int j = 0; j < 3; ++j) gram[i][j] = Dot(ys[i], ys[j], kSubframeSamples);
  }
  int best_set = 0;
  float best_error = 0.0f;  // relative to the target's energy
  for (int set = 0; set < kPitchSets; ++set) {
    float b[3];
    // The table holds doubled taps, so they are halved here as the decoder halves them.
    for (int j = 0; j < 3; ++j) b[j] = 0.5f * t.pitch_taps_doubled[set][j];
    float error = 0.0f;
    for (int i = 0; i < 3; ++i) {
      error -= 2.0f * b[i] * cross[i];
      for (int j = 0; j < 3; ++j) error += b[i] * b[j] * gram[i][j];
    }
    // Set 0 has zero taps and therefore error 0, so another set wins only by going below zero,
    // that is, by beating no pitch contribution at all.
    if (set == 0 || error < best_error) {
      best_error = error;
      best_set = set;
    }
  }
  fields.lag[subframe] = static_cast<uint8_t>(best_lag - kMinLag);
  fields.pitch_set[subframe] = static_cast<uint8_t>(best_set);
  // The mirror must take the new lag and taps before PitchContribution is called for the first
  // vector.
  mirror_.celp_decode_parameters(kDecodePitch, subframe);

  // Excitation: per vector the signed shape whose weighted response, at the
  // gain the predictor gives, best meets what the pitch leaves of the target.
  for (int v = 0; v < kVectorsPerSubframe; ++v) {
    const int first = v * kVectorSamples;
    // The gain comes from past vectors and is not sent, so it must be updated before the shape
    // search that relies on it. The gain class is re-estimated at the first vector of the
    // subframe.
    mirror_.celp_update_gain(v == 0);
    const float gain = mirror_.gain();
    float pitch[kVectorSamples], pitch_response[kVectorSamples], residual[kVectorSamples];
    mirror_.PitchContribution(pitch);
    FilterFromState(pitch, kVectorSamples, pitch_response);
    // The subtraction starts from target, not pitch_target, because pitch_response already
    // includes the ringing.
    for (int n = 0; n < kVectorSamples; ++n) residual[n] = target[first + n] - pitch_response[n];
    int best_index = 0;
    float best_reduction = 0.0f;
    bool chosen = false;
    for (int shape = 0; shape < kShapes; ++shape) {
      float response[kVectorSamples];
      for (int n = 0; n < kVectorSamples; ++n) {
        float sum = 0.0f;
        for (int m = 0; m <= n; ++m) sum += impulse[n - m] * t.shapes[shape][m];
        response[n] = gain * sum;
      }
      const float correlation = Dot(residual, response, kVectorSamples);
      // Error reduction of the better sign: 2|<r,z>| - <z,z>.
      const float reduction = 2.0f * std::fabs(correlation) - Dot(response, response, kVectorSamples);
      // The first shape is accepted even when it increases the error, since every vector must send
      // an index. The gain is fixed, so the energy is subtracted rather than divided out:
      // correlation -3 and energy 4 give a reduction of 2.
      if (!chosen || reduction > best_reduction) {
        chosen = true;
        best_reduction = reduction;
        // The sign sits in bit 0 below the shape: shape 5 with a negative correlation becomes 11.
        best_index = (shape << 1) | (correlation < 0.0f ? 1 : 0);
      }
    }
    const int vector = subframe * kVectorsPerSubframe + v;
    fields.excitation[vector] = static_cast<uint8_t>(best_index);
    mirror_.celp_decode_parameters(kDecodeVector, vector);
    mirror_.celp_build_vector();
    float synthesised[kVectorSamples];
    // The synthesis memory before this vector is what FilterFromState used;
    // the weighting of the synthesised speech follows it here.
    mirror_.celp_synthesise(synthesised, v);
    // The outputs are discarded; the calls bring the weighting memories up to date for the next
    // FilterFromState.
    for (int n = 0; n < kVectorSamples; ++n) WeightSample(w, synthesised[n], synth_weight_in_, synth_weight_out_);
  }
}

}  // namespace nim::codec
