// The files Migrate In reads: every line as a list entry, and the whole as a
// DSM's file, whose rows are written out again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dsm_migration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = nim::varnel::SplitFileLines(bytes);
  for (const std::string& line : lines) {
    nim::varnel::DsmListEntry entry;
    std::string why;
    if (nim::varnel::SplitDsmEntry(line, &entry)) nim::admin::CheckDsmName(entry.name, &why);
  }
  const auto rows = nim::varnel::DsmFileRows(lines, "C");
  const std::vector<std::string> written = nim::varnel::DsmFileLines(rows);
  // What is written reads back as the same rows.
  if (nim::varnel::DsmFileRows(written, "C").size() != rows.size()) __builtin_trap();
  return 0;
}
