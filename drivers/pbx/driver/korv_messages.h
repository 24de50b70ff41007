#pragma once
// String ids of the PBX driver's messages (texts in korv_messages.cc).

#include <string>

namespace nim::pbx::messages {

enum : int {
  IDS_DUPLICATE_NAME = 1,
  IDS_BAD_NAME = 2,
  IDS_BAD_ENTRY = 3,
  IDS_MEMORY_FAILURE = 32,
};

// Makes sure the driver's string table is registered; it stays registered
// while the driver's code is loaded.
void RegisterDriverTexts();

// The text of a string id formatted with printf-style arguments (at most
// 1024 bytes, as every message of the process).
std::string FormatText(int id, ...);

}  // namespace nim::pbx::messages
