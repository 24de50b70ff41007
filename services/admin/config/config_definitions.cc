// The ConfigMgr operations on the definitions of DSMs, DSM types and sync
// engines (tables DSInfo, DSTypes, DeviceProtocol and SE). A name is
// matched byte for byte; a define replaces the name's rows in one
// transaction, so a failure leaves the old definition.
#include <string>
#include <vector>

#include "admin/config/config_failure.h"
#include "admin/config/config_mgr_impl.h"
#include "admin/config/unit_of_work.h"
#include "admin/db/record_sets.h"
#include "admin/db/scoped_transaction.h"

namespace nim::admin {
namespace {

// Only the type's name goes into the row. The type's protocol elements are stored once per type,
// and ReadDSType fetches them again when DSMs are listed.
DSInfoRow ToRow(const Nim::DSInfo& info) {
  DSInfoRow row;
  row.DSMName = info.dsmName.in();
  row.DSType = info.dsmType.typeName.in();
  row.Host = info.host.in();
  // The address is the DSM's at run time: never stored.
  row.Marker = info.marker.in();
  row.Server = info.server.in();
  row.HostLocation = info.hostLocation.in();
  row.DeviceName = info.deviceName.in();
  row.DeviceLocation = info.deviceLocation.in();
  // Whether a DSM runs at start is decided elsewhere, not by its definition.
  row.AutoRun = false;
  row.ConfigurationID = info.configurationID.in();
  return row;
}

// The values are matched to SERow's fields by position: router name, marker, server, host, host
// IP, configuration ID. They are all texts, so a swapped pair would still compile and store values
// in the wrong columns.
SERow ToRow(const Nim::SEInfo& info) {
  return SERow{info.rtrName.in(), info.marker.in(), info.server.in(),
               info.host.in(),    info.hostIP.in(), info.configurationID.in()};
}

}  // namespace

// Replaces the DSM's row by deleting and adding inside one unit of work. Any way out before
// Commit, by return or by exception, leaves the old row in place.
CORBA::Boolean ConfigMgr_impl::DefineDS(const Nim::DSInfo& definition) {
  try {
    UnitOfWork unit(this, settings_.connect);
    // DeleteDS works within the unit opened above. It catches and logs its own failure, so here
    // false is just passed on, without a second message.
    if (!DeleteDS(definition)) return false;
    DSInfoDefs(unit.connection()).Add(ToRow(definition));
    unit.Commit();
    return true;
  } catch (...) {
    LogConfigFailure(true);
  }
  return false;
}

// Also the first half of DefineDS, which calls it for new names too, so a name without a row must
// not count as a failure.
CORBA::Boolean ConfigMgr_impl::DeleteDS(const Nim::DSInfo& definition) {
  try {
    OperationConnection connection(this, settings_.connect);
    DSInfoDefs(connection.get()).Delete({{"DSMName", definition.dsmName.in()}});
    return true;
  } catch (...) {
    LogConfigFailure(true);
  }
  return false;
}

// Works on the caller's connection and lets database errors through to the caller's catch. DSTypes
// is not consulted: a name without protocol rows gives a type with that name and an empty
// protocol, not an error.
Nim::DSType ConfigMgr_impl::ReadDSType(odbc::Connection& connection, const std::string& typeName) {
  Nim::DSType type;
  type.typeName = typeName.c_str();
  const std::vector<DevProtocolRow> rows = DevProtocols(connection).Select({{"DSType", typeName}});
  // The length has to be set before elements are assigned, since indexing does not grow a CORBA
  // sequence. Three rows give length 3 and indexes 0 to 2.
  type.protocol.length(static_cast<CORBA::ULong>(rows.size()));
  for (CORBA::ULong i = 0; i < type.protocol.length(); ++i) {
    type.protocol[i].section = rows[i].RequiredSections.c_str();
    type.protocol[i].key = rows[i].RequiredKeys.c_str();
    type.protocol[i].indexed = rows[i].Indexed;
  }
  return type;
}

// Does not throw on a failed read but returns the bare name, which the caller cannot tell from a
// type that has no protocol elements.
Nim::DSType ConfigMgr_impl::GetDSType(const std::string& typeName) {
  try {
    odbc::Connection connection(settings_.connect);
    return ReadDSType(connection, typeName);
  } catch (...) {
    LogConfigFailure(false);
  }
  Nim::DSType type;
  type.typeName = typeName.c_str();
  return type;
}

Nim::DSInfoSeq* ConfigMgr_impl::ListDefinedDS() {
  // Held for the whole listing, the queries for the types included, so calls of this method run
  // one after another.
  std::lock_guard<std::mutex> lock(defs_lock_);
  try {
    odbc::Connection connection(settings_.connect);
    const std::vector<DSInfoRow> rows = DSInfoDefs(connection).Select();
    // The _var owns the sequence until _retn hands it to the caller; if a query in the loop
    // throws, the half-filled list is freed.
    Nim::DSInfoSeq_var list = new Nim::DSInfoSeq;
    list->length(static_cast<CORBA::ULong>(rows.size()));
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
      const DSInfoRow& row = rows[i];
      Nim::DSInfo& info = list[i];
      info.dsmName = row.DSMName.c_str();
      // One more query for each DSM on the same connection: a list of five DSMs takes six selects.
      info.dsmType = ReadDSType(connection, row.DSType);
      // State, host IP and attached describe a running DSM and are not in the row, so they get
      // fixed values here.
      info.state = Nim::null;
      info.host = row.Host.c_str();
      info.hostIP = "";
      info.marker = row.Marker.c_str();
      info.server = row.Server.c_str();
      info.hostLocation = row.HostLocation.c_str();
      info.configurationID = row.ConfigurationID.c_str();
      info.deviceName = row.DeviceName.c_str();
      info.deviceLocation = row.DeviceLocation.c_str();
      info.attached = false;
      info.autorun = row.AutoRun;
    }
    return list._retn();
  } catch (...) {
    LogConfigFailure(false);
  }
  // Reached only after a logged or swallowed failure. It stands outside the try block, so the
  // catch above cannot swallow it, and the client gets an exception instead of an empty list that
  // would look like a valid answer.
  throw CORBA::PERSIST_STORE(0, CORBA::COMPLETED_NO);
}

// Writes one row for the type and one for each protocol element, all in the unit that also removed
// the old rows. Failures other than database errors give false without a message, unlike in
// DefineDS.
CORBA::Boolean ConfigMgr_impl::DefineDSType(const Nim::DSType& typeDefinition) {
  try {
    UnitOfWork unit(this, settings_.connect);
    if (!DeleteDSType(typeDefinition)) return false;
    const std::string name(typeDefinition.typeName.in());
    DSTypes(unit.connection()).Add(DSTypeRow{name, std::string()});
    DevProtocols elements(unit.connection());
    for (CORBA::ULong i = 0; i < typeDefinition.protocol.length(); ++i) {
      DevProtocolRow row;
      row.DSType = name;
      row.RequiredSections = typeDefinition.protocol[i].section.in();
      row.RequiredKeys = typeDefinition.protocol[i].key.in();
      row.Indexed = typeDefinition.protocol[i].indexed;
      elements.Add(row);
    }
    unit.Commit();
    return true;
  } catch (...) {
    LogConfigFailure(false);
  }
  return false;
}

CORBA::Boolean ConfigMgr_impl::DeleteDSType(const Nim::DSType& typeDefinition) {
  try {
    OperationConnection connection(this, settings_.connect);
    // Joins a define's transaction; on its own the two deletes go together.
    ScopedTransaction transaction(connection.get());
    const std::string name(typeDefinition.typeName.in());
    // Element rows have to go along with the type: ReadDSType finds them by name alone and would
    // still return any left behind.
    DevProtocols(connection.get()).Delete({{"DSType", name}});
    DSTypes(connection.get()).Delete({{"DSType", name}});
    // Inside DefineDSType this does not make the deletes final; that waits for the unit's own
    // Commit, after the new rows are in.
    transaction.Commit();
    return true;
  } catch (...) {
    LogConfigFailure(false);
  }
  return false;
}

Nim::DSTypeSeq* ConfigMgr_impl::ListDSTypes() {
  try {
    odbc::Connection connection(settings_.connect);
    const std::vector<DSTypeRow> rows = DSTypes(connection).Select();
    Nim::DSTypeSeq_var list = new Nim::DSTypeSeq;
    list->length(static_cast<CORBA::ULong>(rows.size()));
    for (CORBA::ULong i = 0; i < list->length(); ++i) list[i] = ReadDSType(connection, rows[i].DSType);
    return list._retn();
  } catch (...) {
    LogConfigFailure(false);
  }
  throw CORBA::PERSIST_STORE(0, CORBA::COMPLETED_NO);
}

CORBA::Boolean ConfigMgr_impl::DefineSE(const Nim::SEInfo& engine) {
  try {
    UnitOfWork unit(this, settings_.connect);
    CSEDefs engines(unit.connection());
    // Deletes directly on the unit's connection instead of calling DeleteSE, so a failure arrives
    // as an exception and is handled by the one catch below.
    engines.Delete({{"RouterName", engine.rtrName.in()}});
    engines.Add(ToRow(engine));
    unit.Commit();
    return true;
  } catch (...) {
    LogConfigFailure(false);
  }
  return false;
}

CORBA::Boolean ConfigMgr_impl::DeleteSE(const Nim::SEInfo& engine) {
  try {
    OperationConnection connection(this, settings_.connect);
    CSEDefs(connection.get()).Delete({{"RouterName", engine.rtrName.in()}});
    return true;
  } catch (...) {
    LogConfigFailure(false);
  }
  return false;
}

Nim::SESeq* ConfigMgr_impl::ListDefinedSE() {
  try {
    odbc::Connection connection(settings_.connect);
    const std::vector<SERow> rows = CSEDefs(connection).Select();
    Nim::SESeq_var list = new Nim::SESeq;
    list->length(static_cast<CORBA::ULong>(rows.size()));
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
      const SERow& row = rows[i];
      list[i].rtrName = row.RouterName.c_str();
      list[i].marker = row.Marker.c_str();
      list[i].server = row.Server.c_str();
      list[i].host = row.Host.c_str();
      list[i].hostIP = row.HostIP.c_str();
      list[i].configurationID = row.ConfigurationID.c_str();
    }
    return list._retn();
  } catch (...) {
    LogConfigFailure(false);
  }
  throw CORBA::PERSIST_STORE(0, CORBA::COMPLETED_NO);
}

}  // namespace nim::admin
