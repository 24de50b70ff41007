// Server logs carry text from remote stores (names, values, error texts of
// directories and switches): splitting them into entries and rows must never
// crash, and every row must be made of the entry's own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log_entry.h"

using namespace nim::varnel;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void SplitAndCheck(std::string_view entry) {
  const auto row = SplitLogEntry(entry);
  if (!row) return;
  for (const std::string* part : {&row->timestamp, &row->deviceClass, &row->deviceId, &row->transactionId,
                                  &row->message})
    Check(entry.find(*part) != std::string_view::npos);
  Check(row->message.find('|') == std::string::npos);
  Check(row->deviceClass.find('|') == std::string::npos);
  Check(row->transactionId.find('|') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SplitAndCheck(text);
  for (LogTypeFilter filter : {LogTypeFilter::kAll, LogTypeFilter::kInformational, LogTypeFilter::kError})
    (void)TypeFilterAccepts(filter, text);

  // The input as a log file: its lines gathered into entries.
  LogEntryAssembler assembler;
  std::string entry;
  size_t start = 0;
  size_t lines = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    ++lines;
    if (assembler.AddLine(line, &entry)) {
      Check(entry.find("|TID:") != std::string::npos);
      Check(entry.size() <= text.size());
      SplitAndCheck(entry);
    }
    start = end + 1;
  }
  Check(lines >= 1);
  (void)LogFileName(std::string(text.substr(0, 64)));
  return 0;
}
