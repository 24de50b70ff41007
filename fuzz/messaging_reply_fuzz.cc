// Replies come from the voice-mail messaging server over the network: any
// bytes, decoded as each response type of the protocol, must either decode
// whole or be refused, without reading past the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "messaging/protocol/record_coding.h"
#include "messaging/protocol/record_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nim::vomax;
  // An exact copy, so that the address sanitizer sees any read beyond it.
  std::unique_ptr<uint8_t[]> input(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(input.get(), data, size);
  // One result area for every type, as large as the largest.
  static std::vector<char> value = [] {
    size_t largest = 0;
    for (size_t r = 0; r < kAllRecordCount; ++r) largest = std::max(largest, kAllRecords[r]->memory_size);
    return std::vector<char>(largest);
  }();
  for (size_t r = 0; r < kAllRecordCount; ++r) {
    const RecordDescriptor& record = *kAllRecords[r];
    if (std::strstr(record.name, "_RESP") == nullptr) continue;
    const bool decoded = DecodeRecord(record, input.get(), size, value.data());
    if (decoded != (size >= WireSize(record))) __builtin_trap();
    if (decoded && RenderRecord(record, value.data()).find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
