// The record log that the router's journal, its set-aside file, Pastrel's
// journal and the messaging driver's names are kept in. The input is a list
// of payloads (split at 0xFF; any byte else, framed records and line ends
// included) and one damage (its first three bytes): the records written
// read back as they were, and after the damage every record read is one
// that was written, in the order written; no payload ever reads as a
// record of its own.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/record_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::vector<std::string> payloads;
  for (size_t from = 0;;) {
    const size_t end = input.find('\xff', from);
    payloads.push_back(input.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  std::string file;
  for (size_t i = 0; i < payloads.size(); ++i) file += nim::files::EncodeRecord(static_cast<char>('a' + i % 26), payloads[i]);

  nim::files::RecordLogReport report;
  std::vector<nim::files::LogRecord> read = nim::files::ReadRecords(file, &report);
  if (read.size() != payloads.size() || report.unreadableBytes != 0) std::abort();
  for (size_t i = 0; i < read.size(); ++i) {
    if (read[i].payload != payloads[i] || read[i].kind != static_cast<char>('a' + i % 26)) std::abort();
  }

  // One damage: a byte changed, a byte lost, or the file cut short.
  const size_t at = (static_cast<size_t>(data[0]) << 8 | data[1]) % file.size();
  switch (data[2] % 3) {
    case 0: file[at] = static_cast<char>(file[at] ^ (data[2] | 1)); break;
    case 1: file.erase(at, 1); break;
    default: file.resize(at); break;
  }
  read = nim::files::ReadRecords(file, &report);
  size_t next = 0;
  for (const auto& record : read) {
    while (next < payloads.size() &&
           (payloads[next] != record.payload || static_cast<char>('a' + next % 26) != record.kind)) {
      ++next;
    }
    if (next == payloads.size()) std::abort();  // a record nobody wrote
    ++next;
  }
  // At most the records the damage touched are lost.
  if (read.size() + 2 < payloads.size() && data[2] % 3 != 2) std::abort();
  return 0;
}
