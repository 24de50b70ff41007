#pragma once
// The record sets of the administration database, one per table, each with
// its row struct. Columns are listed in binding order; the tables are made
// by schema.sql.

#include <string>
#include <vector>

#include "admin/db/record_set.h"

namespace nim::admin {

// Configurations and Configurations_DSM: one row per key of a configuration.
struct ConfigRow {
  std::string ConfigurationID;
  std::string Section;
  std::string Key;
  std::string Value;
};

// Which configuration store: the sync engines' or the DSMs'.
enum class ConfigStore { kSyncEngine, kDsm };
const char* ConfigTable(ConfigStore store);

class ConfigData : public RecordSet<ConfigRow> {
 public:
  explicit ConfigData(ConfigStore store, const std::string& connect = AdminConnectString());
  ConfigData(ConfigStore store, odbc::Connection& shared);
};

// The distinct configuration names of one store.
class UniqueConfigs {
 public:
  explicit UniqueConfigs(ConfigStore store, const std::string& connect = AdminConnectString());
  UniqueConfigs(ConfigStore store, odbc::Connection& shared);
  // In byte order.
  std::vector<std::string> List();

 private:
  ConfigStore store_;
  std::unique_ptr<odbc::Connection> own_;
  odbc::Connection* connection_;
};

// DSInfo: one row per defined DSM.
struct DSInfoRow {
  std::string DSMName;
  std::string DSType;
  std::string Host;
  std::string HostIP;
  std::string Marker;
  std::string Server;
  std::string HostLocation;
  std::string DeviceName;
  std::string DeviceLocation;
  bool AutoRun = false;
  std::string ConfigurationID;
};

class DSInfoDefs : public RecordSet<DSInfoRow> {
 public:
  explicit DSInfoDefs(const std::string& connect = AdminConnectString());
  explicit DSInfoDefs(odbc::Connection& shared);
};

// DSTypes: one row per DSM type.
struct DSTypeRow {
  std::string DSType;
  std::string Note;
};

class DSTypes : public RecordSet<DSTypeRow> {
 public:
  explicit DSTypes(const std::string& connect = AdminConnectString());
  explicit DSTypes(odbc::Connection& shared);
};

// DeviceProtocol: the required sections and keys of each DSM type.
struct DevProtocolRow {
  std::string DSType;
  std::string RequiredSections;
  std::string RequiredKeys;
  bool Indexed = false;
  std::string Comment;
};

class DevProtocols : public RecordSet<DevProtocolRow> {
 public:
  explicit DevProtocols(const std::string& connect = AdminConnectString());
  explicit DevProtocols(odbc::Connection& shared);
};

// SE: one row per defined sync engine.
struct SERow {
  std::string RouterName;
  std::string Marker;
  std::string Server;
  std::string Host;
  std::string HostIP;
  std::string ConfigurationID;
};

class CSEDefs : public RecordSet<SERow> {
 public:
  explicit CSEDefs(const std::string& connect = AdminConnectString());
  explicit CSEDefs(odbc::Connection& shared);
};

// reftab: one value per scope, major code and minor code.
struct RefDataRow {
  std::string Scope;
  std::string major_code;
  std::string minor_code;
  std::string value;
};

class CRefDataSet : public RecordSet<RefDataRow> {
 public:
  explicit CRefDataSet(const std::string& connect = AdminConnectString());
  explicit CRefDataSet(odbc::Connection& shared);
};

// GWTypeDefs: gateway types by name and version.
struct GWTypeDefRow {
  std::string TypeName;
  std::string Version;
  std::string NativeTypeName;
  std::string NativeVersion;
  std::string Owner;
};

class CGWTypeDefs : public RecordSet<GWTypeDefRow> {
 public:
  explicit CGWTypeDefs(const std::string& connect = AdminConnectString());
  explicit CGWTypeDefs(odbc::Connection& shared);
};

// GWAttributes: the attributes of gateway types.
struct GWAttributeRow {
  std::string TypeName;
  std::string Version;
  std::string AttributeName;
  std::string Comment;
  bool bKey = false;
};

class CGWAttributes : public RecordSet<GWAttributeRow> {
 public:
  explicit CGWAttributes(const std::string& connect = AdminConnectString());
  explicit CGWAttributes(odbc::Connection& shared);
};

// MailTargets: recipients of system-message mail.
struct MailTargetRow {
  short IDNumber = 0;
  std::string Name;
  std::string Address;
  short Type = 0;
  short Severity = 0;
  std::string SourceClass;
  std::string SourceID;
};

class CMailSet : public RecordSet<MailTargetRow> {
 public:
  explicit CMailSet(const std::string& connect = AdminConnectString());
  explicit CMailSet(odbc::Connection& shared);
};

// GWMessages: stored system messages, in order of arrival.
struct MessageRow {
  long MessageID = 0;
  std::string Message;
};

class CMessageSet3 {
 public:
  explicit CMessageSet3(const std::string& connect = AdminConnectString());
  explicit CMessageSet3(odbc::Connection& shared);

  // The oldest `limit` messages, oldest first.
  std::vector<MessageRow> Oldest(long limit);
  // Adds a message after every stored one.
  void Add(const std::string& message);
  // Deletes the oldest message; nothing when there is none.
  void DeleteOldest();
  void DeleteAll();
  long Count();

 private:
  RecordSet<MessageRow> rows_;
};

// SEC: the user profiles, every field scrambled, rewritten whole.
struct BinDatRow {
  std::string USEC;
  std::string PSEC;
  std::string RSEC;
};

class CBinDat : public RecordSet<BinDatRow> {
 public:
  explicit CBinDat(const std::string& connect = AdminConnectString());
  explicit CBinDat(odbc::Connection& shared);
};

}  // namespace nim::admin
