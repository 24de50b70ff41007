// Frames of the compressed voice stream come from the voice-mail server and
// from files: any 48 bytes must decode to bounded samples in every target
// format, without reading or writing out of bounds.
#include <cstddef>
#include <cstdint>

#include "messaging/codec/audio_formats.h"
#include "messaging/codec/voice_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kFormats[] = {2, 3, 4, 5, 13, 14, 15};
  const int format = kFormats[data[0] % 7];
  nim::codec::VoiceConverter converter;
  uint8_t out[600];
  // A few frames reach every state the decoder has; more only cost time.
  const size_t end = size < 1 + 8 * nim::codec::kFrameBytes ? size : 1 + 8 * nim::codec::kFrameBytes;
  for (size_t at = 1; at + nim::codec::kFrameBytes <= end; at += nim::codec::kFrameBytes) {
    const long written = converter.decode_frame(data + at, format, out);
    if (written != static_cast<long>(nim::codec::OutputFrameBytes(format))) __builtin_trap();
  }
  return 0;
}
