#pragma once
// The encoder of the compressed voice stream: per 192-sample frame the
// predictor analysis, then per subframe the pitch search and per vector the
// excitation search, by analysis through a copy of the decoder so that both
// sides keep the same state. All state lives in the object.
#include <cstdint>

#include "messaging/codec/celp_constants.h"
#include "messaging/codec/celp_decoder.h"

namespace nim::codec {

class CelpEncoder {
 public:
  static constexpr int kHistory = 72;
  static constexpr int kAnalysisSamples = kHistory + kFrameSamples;  // 264
  static constexpr double kWhiteNoiseFactor = 1.0001;
  static constexpr double kBandwidthExpansion = 0.9941;
  static constexpr float kWeightNumerator = 0.9f;
  static constexpr float kWeightDenominator = 0.4f;

  CelpEncoder() { Reset(); }

  // Every memory cleared; the next frame starts a new stream.
  void Reset();

  // Encodes one frame of 192 samples at 8000 Hz into 48 bytes (no header).
  void EncodeFrame(const float samples[kFrameSamples], uint8_t out[kFrameBytes]);

  // The reflection coefficients k[1..10] the last analysis found, before
  // quantisation.
  const double* unquantised_reflection() const { return analysed_k_; }
  const CelpDecoder& mirror() const { return mirror_; }

 private:
  void AnalyseFrame();
  void EncodeSubframe(int subframe, const float* speech);
  // Runs the weighted synthesis filter 1/A(z) W(z) over `in` from the current
  // states without keeping them.
  void FilterFromState(const float* in, int n, float* out) const;

  float analysis_[kAnalysisSamples];
  double analysed_k_[kOrder + 1];
  CelpDecoder mirror_;
  // Weighting filter on the input speech: past inputs and outputs, newest first.
  float speech_weight_in_[kOrder];
  float speech_weight_out_[kOrder];
  // The same filter on the decoder's synthesised speech.
  float synth_weight_in_[kOrder];
  float synth_weight_out_[kOrder];
};

}  // namespace nim::codec
