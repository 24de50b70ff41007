// Entry lines of the voice-mail driver's type sections come from an
// operator's configuration: the line and flags parsers must hold for any
// text and keep every part within its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/vomax_entry.h"

using nim::voicemail::EntryDefinition;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  EntryDefinition entry;
  if (nim::voicemail::ParseEntryLine(text.c_str(), &entry)) {
    if (entry.name.size() > EntryDefinition::kNameChars || entry.default_value.size() > EntryDefinition::kDefaultChars ||
        entry.empty_if.size() > EntryDefinition::kEmptyIfChars || entry.rest.size() > EntryDefinition::kRestChars) {
      std::abort();
    }
  }
  uint8_t flags = 0;
  std::string empty_if;
  if (nim::voicemail::ParseEntryFlags(text, &flags, &empty_if)) {
    if (empty_if.size() > EntryDefinition::kEmptyIfChars) std::abort();
    // Without the dollar form there is no text.
    if ((flags & EntryDefinition::kEmptyIf) == 0 && text.find('$') == std::string::npos && !empty_if.empty()) std::abort();
  }
  return 0;
}
