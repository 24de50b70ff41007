#pragma once
// The system log in place of the Windows event log: one line per report,
// under the program's name.
#include <string>

namespace nim::eventlog {

enum class Severity { kInformation, kWarning, kError };

void Report(Severity severity, const std::string& source, const std::string& text);

}  // namespace nim::eventlog
