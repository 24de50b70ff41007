#pragma once
// One conversion between sample formats and the compressed voice stream. It
// owns every memory the conversion needs (encoder, decoder, rate converters,
// stream state), so conversions in different objects never mix and need no
// lock; one object serves one conversion at a time.
#include <cstddef>
#include <cstdint>

#include "messaging/codec/audio_formats.h"
#include "messaging/codec/celp_decoder.h"
#include "messaging/codec/celp_encoder.h"

namespace nim::codec {

// What a conversion step reads and writes; the step advances the two counts.
struct ConversionBuffers {
  const uint8_t* input = nullptr;
  size_t input_length = 0;
  size_t input_consumed = 0;
  uint8_t* output = nullptr;
  size_t output_capacity = 0;
  size_t output_produced = 0;
};

class VoiceConverter {
 public:
  // Stream states of the encoder.
  enum StreamState { kStreamStart = 0, kFirstFrameDone = 1, kStreamRunning = 2 };

  // The next encode or decode starts a new stream with all memories cleared.
  void RequestReset() { reset_requested_ = true; }

  // Encodes whole blocks of the source format into frames, each preceded by
  // its header when one is due, while a whole block remains and the output
  // keeps room: the output so far plus a quarter of the block plus 4 stays
  // below the capacity, and the frame with its header fits. Returns 0, or -1
  // for a source format without an input conversion (nothing consumed).
  int encode_block(ConversionBuffers& buffers, int source_format);

  // Decodes one 48-byte frame and writes its 192 samples in the target
  // format at `out` (room for OutputFrameBytes(target_format)). Returns the
  // bytes written; -1 for a target format without a writer, with nothing
  // decoded. The stream parser calls this for every frame it finds.
  long decode_frame(const uint8_t frame[kFrameBytes], int target_format, uint8_t* out);

  int stream_state() const { return stream_state_; }
  // The postfilter's report for the last decoded frame (0.631 x its peak).
  float last_level() const { return last_level_; }

 private:
  void ApplyReset();

  bool reset_requested_ = true;
  int stream_state_ = kStreamStart;
  unsigned long frames_encoded_ = 0;
  float last_level_ = 0.0f;
  CelpEncoder encoder_;
  CelpDecoder decoder_;
  InputAdapter input_;
  OutputWriter output_;
};

}  // namespace nim::codec
