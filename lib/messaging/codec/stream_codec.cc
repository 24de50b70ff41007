/*
 * Drives conversions in both directions over caller-owned buffers, advancing input_consumed and
 * output_produced as it goes so that a conversion can span many calls. Decoding steps words
 * through the decoder and writes a block for each 192 samples taken. Encoding either goes straight
 * to the stream encoder or adapts each source block to samples for the CVSD or voice-block writer.
 * A reset is only noted when requested and takes effect at the next operation that applies it.
 */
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
  input_.Reset();
  // Clearing the flag makes the next EncodeCvsd call with samples reset the CVSD encoder.
  cvsd_started_ = false;
  block_writer_.Reset();
  input_ended_ = false;
}

int StreamCodec::decode_block(ConversionBuffers& buffers, uint32_t format_word) {
  const int source = static_cast<int>(format_word >> 16);
  const int target = static_cast<int>(format_word & 0xFF);
  if (reset_requested_) ApplyReset();
  decoder_.ClearReady();
  if (const int start = StartState(source); start >= 0) decoder_.set_state(start);
  const size_t block = OutputFrameBytes(target);
  // An odd last byte is left unconsumed, since a word needs two.
  while (buffers.input_length - buffers.input_consumed >= 2) {
    // A block must always fit, or a write would run past the caller's buffer.
    if (block != 0 && buffers.output_capacity - buffers.output_produced < block) break;
    const uint8_t* at = buffers.input + buffers.input_consumed;
    const uint16_t word = static_cast<uint16_t>(at[0] | (at[1] << 8));
    // Step returns true when the same word must be presented again, which happens after a silence
    // descriptor.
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
  const bool supported = target == kFormatStream || target == kFormatVoiceBlocks || target == kFormatCvsd;
  // This test precedes the pending reset, so a refused pair leaves the reset waiting for the next
  // accepted call.
  if (!supported || InputBlockBytes(source) == 0) return -1;
  if (reset_requested_) ApplyReset();
  if (target == kFormatStream) return encoder_.encode_block(buffers, source);
  return EncodeSamples(buffers, source, target);
}

int StreamCodec::EncodeCvsd(const float* samples, int count, uint8_t* out) {
  if (count == 0) return 0;
  if (!cvsd_started_) {
    cvsd_started_ = true;
    cvsd_encoder_.Reset();
  }
  float scaled[kFrameSamples];
  // The decoder multiplies by the same constant, so both directions agree on the level. The scaled
  // array limits count to 192.
  for (int i = 0; i < count; ++i) scaled[i] = samples[i] / kCvsdSampleScale;
  return cvsd_encoder_.cvsd_encode(scaled, &count, out, 0);
}

int StreamCodec::EncodeSamples(ConversionBuffers& buffers, int source, int target) {
  const size_t step = InputBlockBytes(source);
  const size_t stop = target == kFormatVoiceBlocks ? 300 : 200;
  while (buffers.output_capacity - buffers.output_produced >= stop) {
    uint8_t* out = buffers.output + buffers.output_produced;
    // Less than a whole source block stays unconsumed, so the caller can present it again with
    // more data behind it.
    if (!input_ended_ && buffers.input_length - buffers.input_consumed >= step) {
      float samples[kFrameSamples];
      input_.Adapt(source, buffers.input + buffers.input_consumed, samples);
      buffers.input_consumed += step;
      buffers.output_produced += static_cast<size_t>(target == kFormatCvsd
                                                         ? EncodeCvsd(samples, kFrameSamples, out)
                                                         : block_writer_.Write(samples, kFrameSamples, false, out));
      continue;
    }
    if (target != kFormatVoiceBlocks) break;
    const int delivered = block_writer_.Write(nullptr, 0, input_ended_, out);
    // Zero bytes means the writer has nothing finished; without this exit the loop would spin, as
    // neither buffer would advance.
    if (delivered == 0) break;
    buffers.output_produced += static_cast<size_t>(delivered);
  }
  return 0;
}

long StreamCodec::end_of_input() {
  // A waiting reset must be applied before the mark is set; otherwise the next encode_block would
  // apply it and clear input_ended_ again.
  if (reset_requested_) ApplyReset();
  input_ended_ = true;
  if (block_writer_.pending_samples() > 0) return -1;
  return static_cast<long>(block_writer_.pending_bytes());
}

StreamCodec& ProcessCodec() {
  static StreamCodec codec;
  return codec;
}

std::mutex& CodecLock() {
  // The mutex is not recursive and the wrappers below do not take it, so a thread that already
  // holds it must not lock it again.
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
long end_of_input() { return ProcessCodec().end_of_input(); }

}  // namespace nim::codec
