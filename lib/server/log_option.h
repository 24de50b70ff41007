#pragma once
// The log option given with -L: "file[:capKB[.percent]]".

#include <string>

namespace nim::server {

struct LogOption {
  std::string file_name;
  int cap_kb = -1;    // -1: no cap
  int percent = -1;   // share of the file dropped at the cap
};

// An option without a colon, or whose first colon is at index 1 (a drive
// letter), is all file name and has no cap. A cap of 0, or one that is not
// a number, means no cap; without a point the percentage is 10. The values
// are bounded later, by LogFile.
LogOption ParseLogOption(const std::string& option);

}  // namespace nim::server
