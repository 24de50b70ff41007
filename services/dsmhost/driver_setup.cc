/*
 * Turns the configuration handed over for a DSM into a loaded driver and the settings read from
 * it. Initialize fills a store, takes its own settings from it and passes it to LoadDriver, which
 * replaces the driver unless this is a re-initialisation, then publishes the id, auto-run flag and
 * subscriptions under the mutex. What is needed from the store is read before the load, since the
 * driver may own it afterwards. The getters hand out copies, while the reconnect methods work on
 * the driver directly and turn its protocol exceptions into false.
 */
#include "dsmhost/driver_setup.h"

#include "dsmhost/dsm_configuration.h"
#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"
#include "protocol/driver_folder.h"
#include "text/ascii_case.h"

using nim::protocol::CContext;
using nim::protocol::CWinConfigEx;
using nim::protocol::DSProtocolException;
using nim::protocol::GWProtocolListener;

namespace nim::dsmhost {

// The copy is made before the lock is released; until a first load succeeds it is "<unknown>".
std::string DriverSetup::DsmId() {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return dsm_id_;
}

DsmSettings DriverSetup::Initialize(const Nim::DataStoreInfo& info, bool reinitialize,
                                    GWProtocolListener* listener) {
  auto store = std::make_unique<CWinConfigEx>(nullptr, 2);
  ReadConfigurationData(info.ConfigData, *store);
  store->ResolveParameters(1);

  DsmSettings settings;
  settings.autorecovery = store->GetInt("_connection_", "autorecovery", 0) != 0;
  settings.dsm_id = store->GetString("_Root_", "DSMID", "");
  driver_.setRuleCapacity(nim::text::IEquals(store->GetString("_Root_", "DSMRules", ""), "TRUE"));
  driver_.setID(settings.dsm_id.c_str());
  settings.name = store->GetString("_Root_", "Name", "");
  const std::string driver = store->GetString("_Protocol_", "Driver", "");
  settings.writeback = store->GetBoolean("general", "Writeback", IsDirectoryDriver(driver) ? 1 : 0) != 0;
  // Taken now: once loading starts, the store may belong to the driver.
  const std::string diagnosis = MaskedConfiguration(*store);
  const Nim::SubscriptionSeq subscribed = ReadSubscriptions(*store);
  for (CORBA::ULong i = 0; i < subscribed.length(); ++i) {
    const std::string type = static_cast<const char*>(subscribed[i].gwTypeName);
    std::string keys = store->GetString(type.c_str(), "Keys", "");
    if (keys.empty()) keys = store->GetString(type.c_str(), "Key", "");
    std::vector<std::string>& names = settings.object_keys[type];
    std::string name;
    // The added comma ends the last name too: "id, name" gives "id" at the comma, nothing at the
    // blank and "name" at the added comma.
    for (char c : keys + ",") {
      if (c == ',' || c == ' ' || c == ';') {
        if (!name.empty()) names.push_back(name);
        name.clear();
      } else {
        name.push_back(c);
      }
    }
  }

  if (LoadDriver(store, listener, reinitialize)) return settings;

  const std::string folder = timings_.diagnosis_folder.empty() ? nim::protocol::ExecutableFolder()
                                                               : timings_.diagnosis_folder;
  const std::string path = DiagnosisFilePath(folder, settings.dsm_id);
  const std::string reason = FormatId(IDS_LOAD_FAILED, settings.dsm_id.c_str(), path.c_str());
  LogText(log::kError, reason);
  // A failed write is only logged, so that the caller still gets the load failure.
  if (!WriteDiagnosisFile(path, diagnosis)) {
    LogMessage(log::kWarning, "The configuration could not be written to %s.", path.c_str());
  }
  throw Nim::DSMFailure(reason.c_str());
}

bool DriverSetup::LoadDriver(std::unique_ptr<CWinConfigEx>& store, GWProtocolListener* listener,
                             bool reinitialize) {
  // Read before loading: a loaded driver owns the store and its threads may
  // use it.
  const bool auto_run = store->GetBoolean("_Protocol_", "AutoRun", 1) != 0;
  const std::string dsm_id = store->GetString("_Root_", "DSMID", "<unknown>");
  Nim::SubscriptionSeq subscriptions = ReadSubscriptions(*store);
  const bool never_hold = store->GetInt("_Connection_Root_", "SyncQueue", 1) == 0;

  if (!reinitialize) {
    // The old driver goes first: if the new one then fails to load, none is left, while the
    // settings kept here are still the old ones.
    owner_.UnloadDriver();
    // Starts true, so the unique_ptr goes on owning the store unless LoadProtocol says otherwise.
    bool store_kept = true;
    const int loaded = driver_.LoadProtocol(store.get(), &store_kept);
    // The driver has it now, or a plug-in that broke its contract may
    // have freed it: either way it is no longer ours to free.
    if (!store_kept) (void)store.release();
    // Tested after the release, because a failed load may have taken the store as well.
    if (loaded == 0) return false;
  }
  driver_.AttachListener(listener);
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    auto_run_ = auto_run;
    dsm_id_ = dsm_id;
    subscriptions_ = subscriptions;
  }
  if (never_hold) owner_.NeverHoldNotifications();
  return true;
}

Nim::SubscriptionSeq DriverSetup::GetSubscriptions() {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return subscriptions_;
}

// A working connection is left alone. A DSProtocolException is logged and answered as false; other
// exceptions go to the caller.
bool DriverSetup::ReconnectDevice() {
  if (driver_.GetStatus().ConnectionOk()) return true;
  try {
    return driver_.Connect() != 0;
  } catch (const DSProtocolException& ex) {
    LogId(log::kError, IDS_PROTOCOL_EXCEPTION, ex.Remarks());
    return false;
  }
}

bool DriverSetup::ReattachAgent() {
  if (driver_.GetStatus().AgentOk()) return true;
  try {
    return driver_.AttachAgent(nullptr, 1) != 0;
  } catch (const DSProtocolException& ex) {
    LogId(log::kError, IDS_PROTOCOL_EXCEPTION, ex.Remarks());
    return false;
  }
}

bool DriverSetup::HasRealTimeNotification() {
  CContext capabilities;
  driver_.GetCapabilities(capabilities);
  // A driver that does not state the capability counts as having it; a stated value other than
  // exactly "1" counts as no.
  return capabilities.Get("RealTimeNotification", "1") == "1";
}

bool DriverSetup::AutoRun() {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return auto_run_;
}

}  // namespace nim::dsmhost
