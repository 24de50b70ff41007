#pragma once
// The CVSD voice codec of format 21: continuously variable slope delta
// modulation at three bits per 8 kHz sample (24 kbit/s), packed eight bits to
// a byte, least significant bit first. The decoder integrates the bits with a
// syllabic step that grows over runs of equal bits; the encoder runs three
// sub-sample phases per input sample against the same integrator. Both pass
// their signal through a sixth-order low-pass filter. Samples are on a
// normalised scale where the integrator's limits are -1 and +1.
#include <cstdint>

namespace nim::codec {

// The codec's samples are 16-bit values divided by 32; the CVSD integrator's
// limits stand for the 16-bit full scale.
constexpr float kCvsdSampleScale = 1024.0f;

// The syllabic step tables, indexed by the run count: the step becomes
// a[r] x step + g[r], which settles at k[r] / 80 for a run held at r.
struct CvsdStepTables {
  static constexpr int kEntries = 29;
  float a[kEntries];
  float g[kEntries];
};
// Built once, on first use.
const CvsdStepTables& cvsd_step_tables();

class CvsdCodec {
 public:
  static constexpr int kRunLimit = 28;        // encoder: a 30th equal bit is forced to change
  static constexpr int kDecoderRunLimit = 4;  // decoder: run counts above 4 share one entry
  static constexpr float kLeak = 0.9913f;
  static constexpr int kBitsPerSample = 3;

  CvsdCodec() { Reset(); }

  // The whole state back to its start, the filter included, so that every
  // conversion gives the same result whatever ran before it.
  void Reset();

  // Decodes *count bytes (bits from bit 0 upwards) into samples, one per
  // three bits. Stops once `limit` samples are written (0: no limit); the
  // rest of the byte being decoded is then dropped. On return *count holds
  // the bytes consumed. Returns the samples written.
  int cvsd_decode(const uint8_t* bytes, int* count, float* out, int limit);

  // Encodes *count samples into bytes (three bits per sample). Stops at once
  // when `limit` bytes are written (0: no limit), dropping the remaining
  // phases of the sample being encoded; bits not yet making a whole byte stay
  // in the bit register for the next call. On return *count holds the
  // samples consumed. Returns the bytes written.
  int cvsd_encode(const float* samples, int* count, uint8_t* out, int limit);

  // One step of the low-pass filter on `value`, in place.
  void cvsd_filter(float& value);

  int run_count() const { return run_count_; }
  float step() const { return step_; }
  float integrator() const { return integrator_; }
  // Integrator clips (decoding) and forced bit changes (encoding).
  long clips() const { return clips_; }

 private:
  uint16_t bit_register_;
  int bits_in_register_;
  int previous_bit_;
  int run_count_;
  float integrator_;
  float step_;
  float increment_;
  float previous_input_;
  float current_input_;
  float slope_;
  int phase_;
  long clips_;
  float filter_[6];
};

}  // namespace nim::codec
