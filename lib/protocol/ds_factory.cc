#include "protocol/ds_factory.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <mutex>

#include "log/format.h"
#include "plugin/shared_library.h"
#include "protocol/driver_folder.h"
#include "protocol/messages.h"
#include "protocol/messenger.h"
#include "protocol/string_table.h"

namespace nim::protocol {

namespace {

using namespace nim::protocol_msg;

// Serialises loads, so that two threads asking for one plug-in load it once.
std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string FormatText(int id, ...) {
  va_list args;
  va_start(args, id);
  std::string text = nim::log::FormatLimitedV(_LS(id).c_str(), args);
  va_end(args);
  return text;
}

// Loads in stages and undoes a half-done load: open with every symbol bound
// at once (a plug-in with an unresolved symbol fails here, not on first
// use), find the entry point, and close the library again without one.
bool LoadLibrary(const std::string& name, DriverLibrary& record) {
  const std::string found = nim::protocol::FindDriverFile(name);
  // Nothing in the driver folders: the platform loader's own rules decide.
  const std::string file = found.empty() ? name : found;
  int error_number = 0;
  std::string reason;
  void* handle = nim::plugin::OpenSharedLibrary(file, &error_number, &reason);
  if (handle == nullptr) {
    const int code = error_number != 0 ? error_number : (found.empty() ? ENOENT : ENOEXEC);
    record.m_strError = FormatText(IDS_DLL_LOAD_ERROR, code);
    if (!reason.empty()) record.m_strError += " (" + reason + ")";
    return false;
  }
  auto entry = reinterpret_cast<GetDSProtocolFunc>(nim::plugin::FindSymbol(handle, kGetDSProtocolName));
  if (entry == nullptr) {
    record.m_strError = FormatText(IDS_DLL_MISSING_ENTRY, name.c_str(), kGetDSProtocolName);
    if (!nim::plugin::CloseSharedLibrary(handle, &reason)) {
      ConvertMessage(msg::MSG_WARNING, "Could not unload %s: %s", file.c_str(), reason.c_str());
    }
    return false;
  }
  record.m_hModule = handle;
  record.m_pEntry = entry;
  record.m_bLoaded = true;
  record.m_strPath = file;
  return true;
}

}  // namespace

DriverCache& GetDriverCache() {
  static DriverCache cache;
  return cache;
}

DSProtocol* DSFactory::GetProtocol(CWinConfigEx* config) { return GetProtocol(config, nullptr); }

DSProtocol* DSFactory::GetProtocol(CWinConfigEx* config, bool* storeKept) {
  if (storeKept != nullptr) *storeKept = true;
  if (config == nullptr) return nullptr;
  const std::string name = config->GetString(DSProtocol::m_szCfgProtocol, "Driver", "");
  const std::string dsm_id = config->GetString(DSProtocol::m_szCfgGeneral, "DSMID", "");

  GetDSProtocolFunc entry = nullptr;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    DriverCache& cache = GetDriverCache();
    auto it = cache.find(name);
    if (it == cache.end()) {
      DriverLibrary record;
      if (!LoadLibrary(name, record)) {
        ConvertMessage(msg::MSG_ERROR, IDS_DRIVER_LOAD_ERROR, name.c_str(), record.m_strError.c_str());
        return nullptr;
      }
      it = cache.emplace(name, record).first;
    }
    entry = it->second.m_pEntry;
  }

  // Every call into a plug-in is guarded: an exception must not cross into
  // the host through a C entry point.
  try {
    DSProtocol* driver = entry(dsm_id.c_str(), config);
    if (driver != nullptr && storeKept != nullptr) *storeKept = false;
    return driver;
  } catch (const std::exception& e) {
    if (storeKept != nullptr) *storeKept = false;
    ConvertMessage(msg::MSG_ERROR, IDS_DRIVER_LOAD_ERROR, name.c_str(), e.what());
  } catch (...) {
    if (storeKept != nullptr) *storeKept = false;
    ConvertMessage(msg::MSG_ERROR, IDS_DRIVER_LOAD_ERROR, name.c_str(), "unknown exception from GetDSProtocol");
  }
  return nullptr;
}

}  // namespace nim::protocol
