/*
 * Drives the codec one 192-sample frame at a time: encoding adapts a source block, adds a header
 * when due and appends the frame, while decoding passes one frame through the decoder and the
 * output writer. Both directions share the reset flag, which is acted on at the next call with a
 * supported format.
 */
#include "messaging/codec/voice_converter.h"

#include <cstring>

namespace nim::codec {

void VoiceConverter::ApplyReset() {
  reset_requested_ = false;
  stream_state_ = kStreamStart;
  frames_encoded_ = 0;
  last_level_ = 0.0f;
  encoder_.Reset();
  decoder_.celp_reset();
  input_.Reset();
  output_.Reset();
}

int VoiceConverter::encode_block(ConversionBuffers& buffers, int source_format) {
  const size_t block = InputBlockBytes(source_format);
  if (block == 0) return -1;
  if (reset_requested_) ApplyReset();
  while (buffers.input_length - buffers.input_consumed >= block) {
    // Headers go before frames 0, 4, 8 and so on; frame 0 gets the first header.
    const size_t header = frames_encoded_ == 0 ? sizeof kFirstHeader : (frames_encoded_ % 4 == 0 ? sizeof kLaterHeader : 0);
    const size_t room = buffers.output_capacity - buffers.output_produced;
    // Tested before the adapter runs, so stopping here consumes nothing and a later call can
    // resume.
    if (buffers.output_produced + block / 4 + 4 >= buffers.output_capacity || header + kFrameBytes > room) break;
    float samples[kFrameSamples];
    input_.Adapt(source_format, buffers.input + buffers.input_consumed, samples);
    uint8_t* out = buffers.output + buffers.output_produced;
    if (frames_encoded_ == 0) {
      std::memcpy(out, kFirstHeader, sizeof kFirstHeader);
    } else if (header != 0) {
      std::memcpy(out, kLaterHeader, sizeof kLaterHeader);
    }
    encoder_.EncodeFrame(samples, out + header);
    buffers.input_consumed += block;
    buffers.output_produced += header + kFrameBytes;
    ++frames_encoded_;
    if (stream_state_ < kStreamRunning) ++stream_state_;
  }
  return 0;
}

long VoiceConverter::decode_frame(const uint8_t frame[kFrameBytes], int target_format, uint8_t* out) {
  // Returns before the reset, so a pending one stays pending.
  if (OutputFrameBytes(target_format) == 0) return -1;
  if (reset_requested_) ApplyReset();
  float samples[kFrameSamples];
  last_level_ = decoder_.DecodeFrame(frame, samples);
  return static_cast<long>(output_.Write(target_format, samples, out));
}

}  // namespace nim::codec
