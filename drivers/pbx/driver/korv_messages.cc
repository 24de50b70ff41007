#include "driver/korv_messages.h"

#include <cstdarg>
#include <cstdio>

#include "protocol/string_table.h"

namespace nim::pbx::messages {

void RegisterDriverTexts() {
  static const StringTableEntry kTexts[] = {
      {IDS_DUPLICATE_NAME, "Error reading object %s definition: duplicate name %s used for %s%d"},
      {IDS_BAD_NAME, "Error reading object %s definition: bad name %s used for %s%d"},
      {IDS_BAD_ENTRY, "Error reading object %s definition: bad format of Entry%d setting"},
      {IDS_MEMORY_FAILURE, "Memory failure!\n"},
  };
  // Registered on first use rather than by a static object: this code sits
  // in a static library, whose unreferenced objects the linker would drop.
  static const StringTableRegistration registration("Kestra", kTexts);
  (void)registration;
}

std::string FormatText(int id, ...) {
  RegisterDriverTexts();
  const std::string format = _LS(id);
  char buffer[1024];
  va_list args;
  va_start(args, id);
  const int n = std::vsnprintf(buffer, sizeof buffer, format.c_str(), args);
  va_end(args);
  return n < 0 ? format : std::string(buffer);
}

}  // namespace nim::pbx::messages
