// WAVE files come from callers and from the messages of other systems: any
// bytes must classify without reading out of bounds, and a file classified
// as audio must hold the data its header claims.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "messaging/audio_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return 0;
  if (size > 0 && std::fwrite(data, 1, size, file) != size) {
    std::fclose(file);
    return 0;
  }
  uint32_t data_bytes = 0;
  const int type = nim::fennor::classify_wave_file(file, &data_bytes);
  if (type > 0) {
    const long at = std::ftell(file);
    if (at < 0 || static_cast<uint64_t>(at) + data_bytes > size) __builtin_trap();
  } else if (type != -1 && (type < -10 || type > -4)) {
    __builtin_trap();
  }
  std::fclose(file);
  return 0;
}
