#pragma once
// The conversion loops between buffers: decoding a voice stream, voice
// blocks, CVSD or plain samples into a target format, 192 samples at a
// time, and encoding a source format into the compressed stream, voice
// blocks (format 20) or CVSD (format 21). The library keeps one codec for
// the process, as its callers expect (a reset request, then block after
// block of one conversion); whoever runs a conversion holds CodecLock() for
// its whole length, so conversions on different threads never mix.
#include <cstdint>
#include <mutex>

#include "messaging/codec/audio_formats.h"
#include "messaging/codec/cvsd.h"
#include "messaging/codec/stream_decoder.h"
#include "messaging/codec/voice_blocks.h"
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

  // Encodes whole blocks of the source format (192 samples each) into the
  // target: the compressed stream (1), voice blocks (20) or CVSD (21), while
  // the output keeps room: format 20 stops below 300 bytes of room, format
  // 21 below 200. For format 20, once less than a block of input is left, the
  // block writer hands out what it has finished, 256 bytes per step; after
  // end_of_input it finishes the recording and takes no further input.
  // Returns 0, or -1 for a pair it does not encode (nothing consumed).
  int encode_block(ConversionBuffers& buffers, uint32_t format_word);

  // Marks the end of the recording being encoded to format 20. Returns -1
  // while input samples wait to be coded, else the encoded bytes not yet
  // handed out: the caller keeps calling encode_block while this is not 0.
  long end_of_input();

  StreamDecoder& decoder() { return decoder_; }

 private:
  void ApplyReset();
  int EncodeSamples(ConversionBuffers& buffers, int source, int target);
  // The CVSD encoder's entry: 192 samples give 72 bytes.
  int EncodeCvsd(const float* samples, int count, uint8_t* out);

  bool reset_requested_ = true;
  StreamDecoder decoder_;
  VoiceConverter encoder_;
  OutputWriter writer_;
  InputAdapter input_;
  CvsdCodec cvsd_encoder_;
  bool cvsd_started_ = false;
  SubbandBlockWriter block_writer_;
  bool input_ended_ = false;
};

// The process's codec and the lock that serialises its conversions.
StreamCodec& ProcessCodec();
std::mutex& CodecLock();

// The process codec's operations; the caller holds CodecLock().
void reset_codec(int flag);
int decode_block(ConversionBuffers& buffers, uint32_t format_word);
int encode_block(ConversionBuffers& buffers, uint32_t format_word);
long end_of_input();

}  // namespace nim::codec
