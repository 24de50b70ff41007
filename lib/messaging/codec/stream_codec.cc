#include "messaging/codec/stream_codec.h"

#include <cstring>

namespace nim::codec {

namespace {

// The start state a source format sets; -1 keeps the state where the
// previous call ended (the compressed stream).
int StartState(int source_format) {
  switch (source_format) {
    case 2: case 13: case 22: return StreamDecoder::kPcm8;
    case 3: case 14: case 23: return StreamDecoder::kPcm16;
    case 20: return StreamDecoder::kSubband;
    case 21: return StreamDecoder::kCvsd;
    case 26: return StreamDecoder::kPcm8Pairs;
    default: return -1;
  }
}

}  // namespace

void speed_convert(float samples[kFrameSamples]) { (void)samples; }

void StreamCodec::ApplyReset() {
  reset_requested_ = false;
  decoder_.Reset();
  encoder_.RequestReset();
  writer_.Reset();
}

int StreamCodec::decode_block(ConversionBuffers& buffers, uint32_t format_word) {
  const int source = static_cast<int>(format_word >> 16);
  const int target = static_cast<int>(format_word & 0xFF);
  if (reset_requested_) ApplyReset();
  decoder_.ClearReady();
  if (const int start = StartState(source); start >= 0) decoder_.set_state(start);
  const size_t block = OutputFrameBytes(target);
  while (buffers.input_length - buffers.input_consumed >= 2) {
    // A block must always fit, or a write would run past the caller's buffer.
    if (block != 0 && buffers.output_capacity - buffers.output_produced < block) break;
    const uint8_t* at = buffers.input + buffers.input_consumed;
    const uint16_t word = static_cast<uint16_t>(at[0] | (at[1] << 8));
    while (decoder_.Step(word)) {
    }
    buffers.input_consumed += 2;
    if (decoder_.ready() >= kFrameSamples) {
      if (block == 0) return -1;
      float frame[kFrameSamples];
      std::memcpy(frame, decoder_.samples(), sizeof frame);
      decoder_.Take(kFrameSamples);
      speed_convert(frame);
      buffers.output_produced += writer_.Write(target, frame, buffers.output + buffers.output_produced);
    }
  }
  return 0;
}

int StreamCodec::encode_block(ConversionBuffers& buffers, uint32_t format_word) {
  const int target = static_cast<int>(format_word >> 16);
  const int source = static_cast<int>(format_word & 0xFFFF);
  if (target != kFormatStream || InputBlockBytes(source) == 0) return -1;
  if (reset_requested_) ApplyReset();
  return encoder_.encode_block(buffers, source);
}

StreamCodec& ProcessCodec() {
  static StreamCodec codec;
  return codec;
}

std::mutex& CodecLock() {
  static std::mutex lock;
  return lock;
}

void reset_codec(int flag) { ProcessCodec().reset_codec(flag); }
int decode_block(ConversionBuffers& buffers, uint32_t format_word) {
  return ProcessCodec().decode_block(buffers, format_word);
}
int encode_block(ConversionBuffers& buffers, uint32_t format_word) {
  return ProcessCodec().encode_block(buffers, format_word);
}

}  // namespace nim::codec
