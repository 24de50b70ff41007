// A reply the server sent is rendered into the trace: whatever its bytes,
// the rendering must stay inside the record (texts without terminator,
// unprintable characters), close every element it opens, show only the
// characters a trace may hold, and leave the depth where it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "messaging/protocol/record_coding.h"
#include "messaging/trace/xml_trace_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nim;
  static const std::vector<const vomax::RecordDescriptor*> responses = [] {
    std::vector<const vomax::RecordDescriptor*> found;
    for (size_t r = 0; r < vomax::kAllRecordCount; ++r) {
      if (std::strstr(vomax::kAllRecords[r]->name, "_RESP") != nullptr) found.push_back(vomax::kAllRecords[r]);
    }
    return found;
  }();
  if (size < 1) return 0;
  // The first byte picks the response type, the rest is its reply.
  const vomax::RecordDescriptor& record = *responses[data[0] % responses.size()];
  std::unique_ptr<char[]> value(new char[record.memory_size]);
  std::memset(value.get(), 0, record.memory_size);
  if (!vomax::DecodeRecord(record, data + 1, size - 1, value.get())) return 0;
  char* text = nullptr;
  size_t length = 0;
  std::FILE* file = open_memstream(&text, &length);
  if (file == nullptr) return 0;
  XDR stream;
  dravik::MakeTraceStream(&stream, &file, 1);
  if (!vomax::CodeRecord(&stream, record, value.get()) || dravik::TraceDepth(&stream) != 1) __builtin_trap();
  std::fclose(file);
  const std::string rendered(text, length);
  std::free(text);
  long open = 0;
  for (size_t at = 0; at < rendered.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(rendered[at]);
    if (c != '\n' && (c < 0x20 || c > 0x7E)) __builtin_trap();
    if (c != '<') continue;
    if (rendered.compare(at, 2, "</") == 0) {
      --open;
    } else if (rendered.compare(rendered.find('\n', at) - 2, 2, "/>") != 0) {
      ++open;
    }
    if (open < 0) __builtin_trap();
  }
  if (open != 0) __builtin_trap();
  return 0;
}
