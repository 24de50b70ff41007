#pragma once
// Decoded samples waiting for the decode loop, which takes them 192 at a
// time (the output-block hand-over). The CVSD and the voice-block decoders
// produce more than that at once (a frame is 512 samples, a silence up to
// 8,192), so they queue here.
#include <cstring>
#include <memory>

#include "messaging/codec/celp_constants.h"

namespace nim::codec {

class PendingSamples {
 public:
  // Room for the most one voice block can queue: its silences while fewer
  // than 8,192 samples wait, then all of its 64 frames at once.
  static constexpr int kCapacity = 8192 + 128 + 64 * 512 + 512;

  // Left uninitialised: only queued samples are ever read.
  PendingSamples() : samples_(new float[kCapacity]) {}

  void Clear() { start_ = count_ = 0; }
  int count() const { return count_; }
  int room() const { return kCapacity - count_; }
  // The queued samples, the oldest first.
  const float* data() const { return samples_.get() + start_; }

  // Where the next `n` samples go (n <= room()); Commit(n) queues them.
  float* Reserve(int n) {
    if (start_ + count_ + n > kCapacity) {
      std::memmove(samples_.get(), samples_.get() + start_, sizeof(float) * static_cast<size_t>(count_));
      start_ = 0;
    }
    return samples_.get() + start_ + count_;
  }
  void Commit(int n) { count_ += n; }

  // Moves the oldest 192 samples to `out`; false while fewer are queued.
  bool HandOver(float out[kFrameSamples]) {
    if (count_ < kFrameSamples) return false;
    std::memcpy(out, samples_.get() + start_, sizeof(float) * kFrameSamples);
    start_ += kFrameSamples;
    count_ -= kFrameSamples;
    if (count_ == 0) start_ = 0;
    return true;
  }

 private:
  std::unique_ptr<float[]> samples_;
  int start_ = 0;
  int count_ = 0;
};

}  // namespace nim::codec
