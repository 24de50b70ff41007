#pragma once
// Turns a configuration into a live driver: loads the plug-in its
// "_Protocol_" "Driver" key names (once per process) and calls the plug-in's
// GetDSProtocol with the "_Root_" "DSMID" and the store.

#include <map>
#include <string>

#include "protocol/ds_protocol.h"

namespace nim::protocol {

// One loaded plug-in. Libraries stay loaded until the process ends: drivers
// and their code must outlive every object they handed out.
struct DriverLibrary {
  void* m_hModule = nullptr;
  GetDSProtocolFunc m_pEntry = nullptr;
  bool m_bLoaded = false;
  std::string m_strError;  // why a load failed
  std::string m_strPath;   // the file that was loaded
};

// Loaded plug-ins by their name exactly as configured (case-sensitive);
// failed loads are never kept, so the next request tries again. Changed only
// by DSFactory::GetProtocol, under the factory's lock.
using DriverCache = std::map<std::string, DriverLibrary>;
DriverCache& GetDriverCache();

class DSFactory {
 public:
  // A new driver for the configuration, which the driver owns from then
  // on; null (and the store still the caller's) when none could be created.
  // Load failures are reported as message 14003.
  static DSProtocol* GetProtocol(CWinConfigEx* config);
  // As above; storeKept tells whether the store is still the caller's. It is
  // false after a driver was created, and after a plug-in broke its contract
  // by throwing from GetDSProtocol, when nobody can tell whether the store
  // still exists.
  static DSProtocol* GetProtocol(CWinConfigEx* config, bool* storeKept);
};

}  // namespace nim::protocol
