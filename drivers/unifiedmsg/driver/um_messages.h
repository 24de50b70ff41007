#pragma once
// String ids of the unified-messaging driver's own messages; the others
// are the directory driver's (nim::ldap::messages).

namespace nim::um {

enum : int {
  IDS_UNKNOWN_AGENT_COMMAND = 10013,
  IDS_NUMBER_TAKEN = 10014,
  IDS_NOT_ITS_ENTRY = 10016,
};

// Registers the driver's string table once.
void RegisterSarvicTexts();

}  // namespace nim::um
