/*
 * Serves message texts by number from one map shared by the whole process. The map is built with
 * its starting entries the first time it is asked for, and registering and looking up both take
 * the same mutex before they touch it.
 */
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
      {1315, "Invalid bitmap file"},
      {1318, "DIB read error 1"},
      {1321, "DIB write error"},
      {1342, "Unable to find SecurityMgr host...exiting!"},
      {1343, "Security Mgr Proxy creation failed! Make sure the TAO_Implementation_Repository\n &  TAO_Naming_Service "
             "services are running. If they are already running, refer to the\n Troubleshooting section in the ZQM "
             "Administrator Guide for help."},
      {1344, "Login failed. Username and or Password is incorrect."},
      {1394, "The synchronization engine could not be started."},
      {1403, "DSM:"},
      {1404, " - the operation failed."},
      {1443, "Mapping"},
      {1695, "You DO NOT currently have any  triggers configured for ZQM. Triggers are required for changes made to "
             "LDAP to be refected on your Vellmar Server or Solvane Vomax system.You can set default triggers by "
             "clicking on the \"RIRuriz\" tab and clicking \"Set Default\"."},
  };
  return table;
}

}  // namespace

void RegisterConsoleStrings(const std::map<int, std::string>& texts) {
  std::lock_guard<std::mutex> hold(TableLock());
  // The lock is held over the whole batch, so a lookup on another thread sees none or all of it.
  for (const auto& [id, text] : texts) Table()[id] = text;
}

bool LoadResString(std::string* text, int id) {
  std::lock_guard<std::mutex> hold(TableLock());
  // find() adds nothing: an unknown number such as 1316 gives an empty text, where operator[]
  // would also insert an entry.
  auto it = Table().find(id);
  *text = it == Table().end() ? std::string() : it->second;
  return true;
}

}  // namespace nim::varnel
