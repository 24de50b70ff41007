#include "driver/um_messages.h"

#include "protocol/string_table.h"

using nim::protocol::StringTableEntry;
using nim::protocol::StringTableRegistration;

namespace nim::um {

void RegisterSarvicTexts() {
  static const StringTableEntry kTexts[] = {
      {IDS_UNKNOWN_AGENT_COMMAND, "Unknown Agent Comand"},
      {IDS_NUMBER_TAKEN, "%s cannot move from %s to %s: %s already holds that number"},
      {IDS_NOT_ITS_ENTRY, "%s holds \"%s\", not \"%s\": the removal deletes nothing"},
  };
  // Registered on first use: an unreferenced static object of a static library would be dropped.
  static const StringTableRegistration registration("Sarvic", kTexts);
  (void)registration;
}

}  // namespace nim::um
