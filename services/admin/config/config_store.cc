// The ConfigMgr operations on the configuration store (tables
// Configurations for sync engines, Configurations_DSM for DSMs) and the
// expansion of a stored configuration. Reads share one connection under its
// lock; a SetConfiguration is one transaction, so a reader sees the old
// text or the new one, never a part.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "admin/config/config_failure.h"
#include "admin/config/config_mgr_impl.h"
#include "admin/config/config_text.h"
#include "admin/config/unit_of_work.h"
#include "admin/db/record_sets.h"
#include "protocol/messenger.h"

namespace nim::admin {
namespace {

// Any class but the sync engines' is a DSM's.
ConfigStore StoreOf(Nim::DeviceClass configClass) {
  return configClass == Nim::se ? ConfigStore::kSyncEngine : ConfigStore::kDsm;
}

Nim::SeqStr* ToSeqStr(const std::vector<std::string>& lines) {
  Nim::SeqStr_var out = new Nim::SeqStr;
  out->length(static_cast<CORBA::ULong>(lines.size()));
  for (CORBA::ULong i = 0; i < out->length(); ++i) out[i] = lines[i].c_str();
  return out._retn();
}

std::vector<std::string> FromSeqStr(const Nim::SeqStr& seq) {
  std::vector<std::string> lines;
  lines.reserve(seq.length());
  for (CORBA::ULong i = 0; i < seq.length(); ++i) lines.emplace_back(seq[i].in() != nullptr ? seq[i].in() : "");
  return lines;
}

}  // namespace

Nim::SeqStr* ConfigMgr_impl::GetConfiguration(const char* configID, Nim::DeviceClass configClass) {
  SharedConnection::Lease lease = shared_.Open();
  if (!lease) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, "%s", "Could not get configuration: DB error.");
    throw CORBA::PERSIST_STORE(0, CORBA::COMPLETED_NO);
  }
  try {
    const std::vector<ConfigRow> rows =
        ConfigData(StoreOf(configClass), *lease.connection()).Select({{"ConfigurationID", configID}}, {"Section", "Key"});
    std::vector<ConfigEntry> entries;
    entries.reserve(rows.size());
    for (const ConfigRow& row : rows) entries.push_back(ConfigEntry{row.Section, row.Key, row.Value});
    return ToSeqStr(WriteConfigurationLines(entries));
  } catch (...) {
    LogConfigFailure(false);
  }
  // The connection may be what failed (its database gone): the next read
  // opens a new one.
  lease.Discard();
  throw CORBA::PERSIST_STORE(0, CORBA::COMPLETED_NO);
}

Nim::SeqStr* ConfigMgr_impl::ExpandedConfiguration(const char* configID, Nim::DeviceClass configClass,
                                                   std::string* refusal) {
  const ConfigReader read = [&](const std::string& id) -> std::optional<std::vector<std::string>> {
    try {
      Nim::SeqStr_var lines = GetConfiguration(id.c_str(), configClass);
      return FromSeqStr(lines.in());
    } catch (const CORBA::PERSIST_STORE&) {
      return std::nullopt;
    }
  };
  std::string refused;
  const std::optional<std::vector<std::string>> lines = ExpandConfiguration(configID, read, &refused);
  if (!refused.empty()) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, "%s", refused.c_str());
    if (refusal != nullptr) *refusal = refused;
  }
  return lines ? ToSeqStr(*lines) : nullptr;
}

Nim::SeqStr* ConfigMgr_impl::GetConfigurationExp(const char* configID, Nim::DeviceClass configClass) {
  std::string refusal;
  Nim::SeqStr* lines = ExpandedConfiguration(configID, configClass, &refusal);
  if (lines != nullptr) return lines;
  // A configuration beyond the expansion's limits is refused as such; the
  // log line says which limit.
  if (!refusal.empty()) throw CORBA::IMP_LIMIT(0, CORBA::COMPLETED_NO);
  throw CORBA::PERSIST_STORE(0, CORBA::COMPLETED_NO);
}

CORBA::Boolean ConfigMgr_impl::SetConfiguration(const char* configID, Nim::DeviceClass configClass,
                                                const Nim::SeqStr& configLines) {
  try {
    UnitOfWork unit(this, settings_.connect);
    if (!DeleteConfiguration(configID, configClass)) return false;
    ConfigData rows(StoreOf(configClass), unit.connection());
    for (const ConfigEntry& entry : ParseConfigurationLines(FromSeqStr(configLines))) {
      rows.Add(ConfigRow{configID, entry.section, entry.key, entry.value});
    }
    unit.Commit();
    return true;
  } catch (...) {
    LogConfigFailure(false);
  }
  return false;
}

CORBA::Boolean ConfigMgr_impl::DeleteConfiguration(const char* configID, Nim::DeviceClass configClass) {
  try {
    OperationConnection connection(this, settings_.connect);
    ConfigData(StoreOf(configClass), connection.get()).Delete({{"ConfigurationID", configID}});
    return true;
  } catch (...) {
    LogConfigFailure(true);
  }
  return false;
}

Nim::SeqStr* ConfigMgr_impl::ListConfigurations(Nim::DeviceClass configClass) {
  try {
    const std::vector<std::string> listed = UniqueConfigs(StoreOf(configClass), settings_.connect).List();
    // Byte order, whatever the database's collation.
    const std::set<std::string> names(listed.begin(), listed.end());
    return ToSeqStr(std::vector<std::string>(names.begin(), names.end()));
  } catch (...) {
    LogConfigFailure(false);
  }
  throw CORBA::PERSIST_STORE(0, CORBA::COMPLETED_NO);
}

}  // namespace nim::admin
