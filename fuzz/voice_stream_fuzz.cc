// Voice data comes from the voice-mail server and from files: any bytes,
// read as the compressed stream, voice blocks (20), CVSD (21) or plain
// samples, must decode without reading or writing out of bounds, with the
// loop's counts inside its buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "messaging/codec/stream_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int kSources[] = {1, 2, 3, 13, 14, 20, 21};
  static const int kTargets[] = {2, 3, 4, 5, 13, 14, 15};
  const int source = kSources[data[0] % 7];
  const int target = kTargets[(data[0] / 7) % 7];
  // The second byte sets the call's input size and output room, so that
  // the stops in the middle of the data are reached too.
  const size_t chunk = 2 + data[1] * 7u;
  const size_t room = 528 + (data[1] % 5) * 700u;
  nim::codec::StreamCodec codec;
  codec.reset_codec(1);
  std::vector<uint8_t> out(room);
  size_t at = 2;
  while (at + 1 < size) {
    nim::codec::ConversionBuffers b;
    b.input = data + at;
    b.input_length = size - at < chunk ? size - at : chunk;
    b.output = out.data();
    b.output_capacity = out.size();
    if (codec.decode_block(b, nim::codec::DecodeFormats(source, target)) != 0) __builtin_trap();
    if (b.input_consumed > b.input_length || b.output_produced > b.output_capacity) __builtin_trap();
    if (b.input_consumed == 0) break;
    at += b.input_consumed;
  }
  return 0;
}
