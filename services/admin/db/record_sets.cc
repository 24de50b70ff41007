/*
 * Ties the administration tables to their row structs. A column function pairs column names with
 * struct members, and a constructor hands that list and the table name to RecordSet, which builds
 * its statements, binds and reads in list order. Each set opens its own connection from a connect
 * string or borrows the caller's, which must then outlive it. Listing configuration names and
 * handling stored messages also need SQL of their own, run here on the set's connection.
 */
#include "admin/db/record_sets.h"

namespace nim::admin {
namespace {

// Here and in the lists below, position decides both the select and the parameter order. Entries
// may be reordered, but a name must stay with its member: two swapped string members still compile
// and would put values into the wrong columns.
std::vector<ColumnBinding<ConfigRow>> ConfigColumns() {
  return {{"ConfigurationID", &ConfigRow::ConfigurationID},
          {"Section", &ConfigRow::Section},
          {"Key", &ConfigRow::Key},
          {"Value", &ConfigRow::Value}};
}

// AutoRun is a bool member, so it is bound as 1 or 0, and any non-zero number reads back as true.
std::vector<ColumnBinding<DSInfoRow>> DSInfoColumns() {
  return {{"DSMName", &DSInfoRow::DSMName},
          {"DSType", &DSInfoRow::DSType},
          {"Host", &DSInfoRow::Host},
          {"HostIP", &DSInfoRow::HostIP},
          {"Marker", &DSInfoRow::Marker},
          {"Server", &DSInfoRow::Server},
          {"HostLocation", &DSInfoRow::HostLocation},
          {"DeviceName", &DSInfoRow::DeviceName},
          {"DeviceLocation", &DSInfoRow::DeviceLocation},
          {"AutoRun", &DSInfoRow::AutoRun},
          {"ConfigurationID", &DSInfoRow::ConfigurationID}};
}

std::vector<ColumnBinding<DSTypeRow>> DSTypeColumns() {
  return {{"DSType", &DSTypeRow::DSType}, {"Note", &DSTypeRow::Note}};
}

std::vector<ColumnBinding<DevProtocolRow>> DevProtocolColumns() {
  return {{"DSType", &DevProtocolRow::DSType},
          {"RequiredSections", &DevProtocolRow::RequiredSections},
          {"RequiredKeys", &DevProtocolRow::RequiredKeys},
          {"Indexed", &DevProtocolRow::Indexed},
          {"Comment", &DevProtocolRow::Comment}};
}

std::vector<ColumnBinding<SERow>> SEColumns() {
  return {{"RouterName", &SERow::RouterName}, {"Marker", &SERow::Marker},
          {"Server", &SERow::Server},         {"Host", &SERow::Host},
          {"HostIP", &SERow::HostIP},         {"ConfigurationID", &SERow::ConfigurationID}};
}

std::vector<ColumnBinding<RefDataRow>> RefDataColumns() {
  return {{"Scope", &RefDataRow::Scope},
          {"major_code", &RefDataRow::major_code},
          {"minor_code", &RefDataRow::minor_code},
          {"value", &RefDataRow::value}};
}

std::vector<ColumnBinding<GWTypeDefRow>> GWTypeDefColumns() {
  return {{"TypeName", &GWTypeDefRow::TypeName},
          {"Version", &GWTypeDefRow::Version},
          {"NativeTypeName", &GWTypeDefRow::NativeTypeName},
          {"NativeVersion", &GWTypeDefRow::NativeVersion},
          {"Owner", &GWTypeDefRow::Owner}};
}

std::vector<ColumnBinding<GWAttributeRow>> GWAttributeColumns() {
  return {{"TypeName", &GWAttributeRow::TypeName},
          {"Version", &GWAttributeRow::Version},
          {"AttributeName", &GWAttributeRow::AttributeName},
          {"Comment", &GWAttributeRow::Comment},
          {"bKey", &GWAttributeRow::bKey}};
}

// The short members are read as long and then narrowed, so a stored number outside the range of
// short does not come back unchanged.
std::vector<ColumnBinding<MailTargetRow>> MailTargetColumns() {
  return {{"IDNumber", &MailTargetRow::IDNumber}, {"Name", &MailTargetRow::Name},
          {"Address", &MailTargetRow::Address},   {"Type", &MailTargetRow::Type},
          {"Severity", &MailTargetRow::Severity}, {"SourceClass", &MailTargetRow::SourceClass},
          {"SourceID", &MailTargetRow::SourceID}};
}

std::vector<ColumnBinding<MessageRow>> MessageColumns() {
  return {{"MessageID", &MessageRow::MessageID}, {"Message", &MessageRow::Message}};
}

// The third value marks a column as binary: it goes through BindBinary and GetBinary. Left out,
// the bytes would be handled as text.
std::vector<ColumnBinding<BinDatRow>> BinDatColumns() {
  return {{"USEC", &BinDatRow::USEC, true}, {"PSEC", &BinDatRow::PSEC, true}, {"RSEC", &BinDatRow::RSEC, true}};
}

}  // namespace

// Returns one of two fixed literals. A table name cannot be a bound parameter, so List puts this
// one straight into its SQL.
const char* ConfigTable(ConfigStore store) {
  return store == ConfigStore::kSyncEngine ? "Configurations" : "Configurations_DSM";
}

// Both stores share one column list; only the table name differs.
ConfigData::ConfigData(ConfigStore store, const std::string& connect)
    : RecordSet(ConfigTable(store), ConfigColumns(), connect) {}
ConfigData::ConfigData(ConfigStore store, odbc::Connection& shared)
    : RecordSet(ConfigTable(store), ConfigColumns(), shared) {}

UniqueConfigs::UniqueConfigs(ConfigStore store, const std::string& connect)
    : store_(store), own_(std::make_unique<odbc::Connection>(connect)), connection_(own_.get()) {}
// own_ stays null here, so destroying this object leaves the caller's connection open.
UniqueConfigs::UniqueConfigs(ConfigStore store, odbc::Connection& shared) : store_(store), connection_(&shared) {}

// Written by hand because RecordSet has no DISTINCT. A row whose text is absent gives an empty
// name instead of being skipped.
std::vector<std::string> UniqueConfigs::List() {
  odbc::Statement statement(*connection_, std::string("SELECT DISTINCT ConfigurationID FROM ") +
                                              ConfigTable(store_) + " ORDER BY ConfigurationID");
  statement.Execute();
  std::vector<std::string> names;
  while (statement.Fetch()) names.push_back(statement.GetText(1).value_or(std::string()));
  return names;
}

DSInfoDefs::DSInfoDefs(const std::string& connect) : RecordSet("DSInfo", DSInfoColumns(), connect) {}
DSInfoDefs::DSInfoDefs(odbc::Connection& shared) : RecordSet("DSInfo", DSInfoColumns(), shared) {}

DSTypes::DSTypes(const std::string& connect) : RecordSet("DSTypes", DSTypeColumns(), connect) {}
DSTypes::DSTypes(odbc::Connection& shared) : RecordSet("DSTypes", DSTypeColumns(), shared) {}

DevProtocols::DevProtocols(const std::string& connect)
    : RecordSet("DeviceProtocol", DevProtocolColumns(), connect) {}
DevProtocols::DevProtocols(odbc::Connection& shared) : RecordSet("DeviceProtocol", DevProtocolColumns(), shared) {}

CSEDefs::CSEDefs(const std::string& connect) : RecordSet("SE", SEColumns(), connect) {}
CSEDefs::CSEDefs(odbc::Connection& shared) : RecordSet("SE", SEColumns(), shared) {}

CRefDataSet::CRefDataSet(const std::string& connect) : RecordSet("reftab", RefDataColumns(), connect) {}
CRefDataSet::CRefDataSet(odbc::Connection& shared) : RecordSet("reftab", RefDataColumns(), shared) {}

CGWTypeDefs::CGWTypeDefs(const std::string& connect) : RecordSet("GWTypeDefs", GWTypeDefColumns(), connect) {}
CGWTypeDefs::CGWTypeDefs(odbc::Connection& shared) : RecordSet("GWTypeDefs", GWTypeDefColumns(), shared) {}

CGWAttributes::CGWAttributes(const std::string& connect)
    : RecordSet("GWAttributes", GWAttributeColumns(), connect) {}
CGWAttributes::CGWAttributes(odbc::Connection& shared) : RecordSet("GWAttributes", GWAttributeColumns(), shared) {}

CMailSet::CMailSet(const std::string& connect) : RecordSet("MailTargets", MailTargetColumns(), connect) {}
CMailSet::CMailSet(odbc::Connection& shared) : RecordSet("MailTargets", MailTargetColumns(), shared) {}

// The record set is a private member, not a base class, so callers cannot insert a row with a
// MessageID of their own choosing; ids come from Add below.
CMessageSet3::CMessageSet3(const std::string& connect) : rows_("GWMessages", MessageColumns(), connect) {}
CMessageSet3::CMessageSet3(odbc::Connection& shared) : rows_("GWMessages", MessageColumns(), shared) {}

// Reads the whole table and then cuts it, so a small limit does not shorten the query. With ids 4,
// 5 and 6, a limit of 2 returns 4 and 5; 0 returns nothing and a negative limit returns every row.
std::vector<MessageRow> CMessageSet3::Oldest(long limit) {
  std::vector<MessageRow> rows = rows_.Select({}, {"MessageID"});
  if (limit >= 0 && rows.size() > static_cast<size_t>(limit)) rows.resize(static_cast<size_t>(limit));
  return rows;
}

// MAX over an empty table is NULL, which COALESCE turns into 0, so the first message gets id 1;
// after a highest id of 7 comes 8. The aggregate yields one row even without stored messages, so
// the insert still happens. Once the table has been emptied, numbering starts again at 1.
void CMessageSet3::Add(const std::string& message) {
  // The next id is taken in the insert itself, so that it stays portable and
  // two writers cannot pick the same one under the database's write lock.
  odbc::Statement statement(rows_.connection(),
                            "INSERT INTO GWMessages (MessageID, Message) "
                            "SELECT COALESCE(MAX(MessageID), 0) + 1, ? FROM GWMessages");
  statement.BindText(1, message);
  statement.Execute();
}

// On an empty table MIN is NULL, and a comparison with NULL matches no row, so nothing is deleted
// and no check is needed first. The remaining ids are not renumbered.
void CMessageSet3::DeleteOldest() {
  rows_.connection().Execute(
      "DELETE FROM GWMessages WHERE MessageID = (SELECT MIN(MessageID) FROM GWMessages)");
}

// The empty match leaves out the WHERE clause, which is what makes this clear the table.
void CMessageSet3::DeleteAll() { rows_.Delete({}); }

// COUNT(*) gives a row even for an empty table; the zero fallbacks cover a fetch without a row and
// a value that is absent.
long CMessageSet3::Count() {
  odbc::Statement statement(rows_.connection(), "SELECT COUNT(*) FROM GWMessages");
  statement.Execute();
  if (!statement.Fetch()) return 0;
  return std::strtol(statement.GetText(1).value_or("0").c_str(), nullptr, 10);
}

// The inherited Replace with an empty match deletes all rows and adds the new ones in one
// transaction, so a failed rewrite keeps the old rows.
CBinDat::CBinDat(const std::string& connect) : RecordSet("SEC", BinDatColumns(), connect) {}
CBinDat::CBinDat(odbc::Connection& shared) : RecordSet("SEC", BinDatColumns(), shared) {}

}  // namespace nim::admin
