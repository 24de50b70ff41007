#pragma once
// The conversion loops between buffers: decoding a voice stream or plain
// samples into a target format, 192 samples at a time, and encoding a
// source format into the compressed stream. The library keeps one codec for
// the process, as its callers expect (a reset request, then block after
// block of one conversion); whoever runs a conversion holds CodecLock() for
// its whole length, so conversions on different threads never mix.
#include <cstdint>
#include <mutex>

#include "messaging/codec/audio_formats.h"
#include "messaging/codec/stream_decoder.h"
#include "messaging/codec/voice_converter.h"

namespace nim::codec {

// The format word of decode_block: source format in bits 16-31, target in 0-7.
constexpr uint32_t DecodeFormats(int source, int target) {
  return (static_cast<uint32_t>(source) << 16) | (static_cast<uint32_t>(target) & 0xFF);
}
// The format word of encode_block: target format in bits 16-31, source in 0-15.
constexpr uint32_t EncodeFormats(int source, int target) {
  return (static_cast<uint32_t>(target) << 16) | (static_cast<uint32_t>(source) & 0xFFFF);
}

// The play-speed conversion between the decoder and the output writers. No
// play speed other than the normal one is set anywhere, so the samples pass
// through unchanged.
void speed_convert(float samples[kFrameSamples]);

class StreamCodec {
 public:
  // The next decode_block or encode_block starts a new conversion.
  void reset_codec(int flag) {
    if (flag != 0) reset_requested_ = true;
  }

  // Walks the input word by word through the stream decoder, whose start
  // state follows the source format (the compressed stream continues where
  // the previous call ended). Every 192 ready samples go through
  // speed_convert and the target's writer into the output. Stops when the
  // input is used up or the output has no room for another block. Returns
  // 0, or -1 when samples are ready for a target without a writer.
  int decode_block(ConversionBuffers& buffers, uint32_t format_word);

  // Encodes whole blocks of the source format into the compressed stream
  // (target 1), while the output keeps room. Returns 0, or -1 for a pair it
  // does not encode (nothing consumed).
  int encode_block(ConversionBuffers& buffers, uint32_t format_word);

  StreamDecoder& decoder() { return decoder_; }

 private:
  void ApplyReset();

  bool reset_requested_ = true;
  StreamDecoder decoder_;
  VoiceConverter encoder_;
  OutputWriter writer_;
};

// The process's codec and the lock that serialises its conversions.
StreamCodec& ProcessCodec();
std::mutex& CodecLock();

// The process codec's operations; the caller holds CodecLock().
void reset_codec(int flag);
int decode_block(ConversionBuffers& buffers, uint32_t format_word);
int encode_block(ConversionBuffers& buffers, uint32_t format_word);

}  // namespace nim::codec
