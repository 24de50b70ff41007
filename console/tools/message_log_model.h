#pragma once
// What the message log viewer does without widgets: its filters in section
// "logs" of varnel.ini, the log names (the defined DSMs from ConfigMgr) and
// the purge of the administration service's stored system messages.

#include <string>
#include <vector>

#include "admin_interfaces.h"
#include "ports.h"

namespace nim::varnel {

// The class and severity filters are kept and written back but filter
// nothing; the type filter picks the entries.
struct LogFilters {
  std::string deviceClass = "All";
  std::string type = "All";
  std::string severity = "None";
};

LogFilters ReadLogFilters(const std::string& settingsPath);
// Writes "class", "severity" and "type"; false with a reason when a value
// could not be stored.
bool WriteLogFilters(const std::string& settingsPath, const LogFilters& filters, std::string* error);

// "ZURA", "VODUD" and the defined DSMs' names, sorted without regard to
// case as the log-name list shows them. A failure of ListDefinedDS is shown
// to the operator in the standard failure box (ShowCallFailure) and leaves
// `dsmListed` false.
std::vector<std::string> ListLogNames(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt, bool* dsmListed);

// Sends ClearGWMsgLog; true when the service purged its messages. Every
// failure is shown with the caption "Error!".
bool PurgeSystemMessages(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt);

}  // namespace nim::varnel
