#include "res_strings.h"

#include <mutex>

namespace nim::varnel {
namespace {

std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by TableLock(); starts with the console's own texts.
std::map<int, std::string>& Table() {
  static std::map<int, std::string> table = {
      {1394, "The synchronization engine could not be started."},
      {1403, "DSM:"},
      {1404, " - the operation failed."},
      {1443, "Mapping"},
  };
  return table;
}

}  // namespace

void RegisterConsoleStrings(const std::map<int, std::string>& texts) {
  std::lock_guard<std::mutex> hold(TableLock());
  for (const auto& [id, text] : texts) Table()[id] = text;
}

bool LoadResString(std::string* text, int id) {
  std::lock_guard<std::mutex> hold(TableLock());
  auto it = Table().find(id);
  *text = it == Table().end() ? std::string() : it->second;
  return true;
}

}  // namespace nim::varnel
