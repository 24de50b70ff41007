/*
 * Builds the path of a DSM's log and gathers the error lines from it; a refused name gives an
 * empty path, which LoadFailureDetails answers with kNoDetails, so callers need no check in
 * between.
 */
#include "failure_details.h"

#include <fstream>

namespace nim::varnel {

std::string DSMLogPath(const std::string& folder, const std::string& dsmName) {
  // The explicit length 2 keeps the NUL in the search set; without it the literal would end at the
  // slash.
  if (dsmName.empty() || dsmName == "." || dsmName == ".." ||
      dsmName.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return std::string();
  }
  return (folder.empty() ? std::string(".") : folder) + "/" + dsmName + ".log";
}

std::string LoadFailureDetails(const std::string& logPath) {
  if (logPath.empty()) return kNoDetails;
  std::ifstream log(logPath, std::ios::binary);
  if (!log) return kNoDetails;
  std::string details;
  std::string line;
  bool any = false;
  while (std::getline(log, line)) {
    if (line.find("-E:") == std::string::npos) continue;
    // Logs written on Windows end their lines with a carriage return too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (any) details += "\r\n\r\n";
    details += line;
    any = true;
  }
  return any ? details : kNoDetails;
}

}  // namespace nim::varnel
