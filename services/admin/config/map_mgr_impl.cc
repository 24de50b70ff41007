/*
 * Reads and rewrites gateway type definitions: each is a row in one table, with its attributes as
 * rows in a second, matched by type name and version. The listing builds its CORBA sequence row by
 * row over one connection. Setting and deleting both go through DeleteType inside a
 * ScopedTransaction, so the old rows are gone for good only once Commit is reached. Database
 * failures are logged here; the writers then answer false, while the listing raises a CORBA
 * exception.
 */
#include "admin/config/map_mgr_impl.h"

#include <exception>
#include <new>
#include <utility>

#include "admin/admin_messages.h"
#include "admin/db/record_sets.h"
#include "admin/db/scoped_transaction.h"
#include "protocol/messenger.h"

namespace nim::admin {
namespace {

// Running out of memory gets a message of its own; any other failure is logged with its what()
// text.
void LogDatabaseFailure(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, IDS_DATABASE_MEMORY);
  } else {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, IDS_DATABASE_ERROR, e.what());
  }
}

// Deletes the name's rows inside the caller's transaction.
void DeleteType(odbc::Connection& connection, const std::string& name) {
  // Both deletes match the name alone, so versions 1 and 2 of a type go together. Without the
  // caller's transaction, a failure between the two would leave a type stripped of its attributes.
  CGWAttributes attributes(connection);
  attributes.Delete({{"TypeName", name}});
  CGWTypeDefs types(connection);
  types.Delete({{"TypeName", name}});
}

}  // namespace

MapMgr_impl::MapMgr_impl(std::string connect) : connect_(std::move(connect)) { RegisterAdminTexts(); }

Nim::GWTypeDefSeq* MapMgr_impl::ListGWTypes() {
  // The _var frees the half-built list if an exception leaves the function; _retn() hands it to
  // the caller at the end.
  Nim::GWTypeDefSeq_var list = new Nim::GWTypeDefSeq;
  try {
    CGWTypeDefs types(connect_);
    CGWAttributes attributes(types.connection());
    for (const GWTypeDefRow& row : types.Select({}, {"TypeName"})) {
      Nim::GWTypeDef def;
      def.typeName = row.TypeName.c_str();
      def.version = row.Version.c_str();
      def.nativeType = row.NativeTypeName.c_str();
      def.nativeVersion = row.NativeVersion.c_str();
      def.owner = row.Owner.c_str();
      def.bDirty = false;
      def.bDeleted = false;
      // Matching the version too keeps the attributes of version 1 out of version 2 of the same
      // name.
      const auto attrs =
          attributes.Select({{"TypeName", row.TypeName}, {"Version", row.Version}}, {"TypeName", "AttributeName"});
      def.gwAttributes.length(static_cast<CORBA::ULong>(attrs.size()));
      for (size_t i = 0; i < attrs.size(); ++i) {
        def.gwAttributes[static_cast<CORBA::ULong>(i)].attribName = attrs[i].AttributeName.c_str();
        def.gwAttributes[static_cast<CORBA::ULong>(i)].bKey = attrs[i].bKey;
      }
      const CORBA::ULong n = list->length();
      list->length(n + 1);
      list[n] = def;
    }
  } catch (const std::exception& e) {
    LogDatabaseFailure(e);
    throw CORBA::PERSIST_STORE(0, CORBA::COMPLETED_NO);
  }
  return list._retn();
}

Nim::GWTypeDef* MapMgr_impl::GetGWType(const char*) {
  Nim::GWTypeDef_var def = new Nim::GWTypeDef;
  def->typeName = "";
  def->version = "";
  def->nativeType = "";
  def->nativeVersion = "";
  def->owner = "";
  def->bDirty = false;
  def->bDeleted = false;
  return def._retn();
}

CORBA::Boolean MapMgr_impl::SetGWType(const Nim::GWTypeDef& definition) {
  const std::string name(definition.typeName.in());
  const std::string version(definition.version.in());
  try {
    odbc::Connection connection(connect_);
    ScopedTransaction transaction(connection);
    // The delete has its own handler so that its failure adds a second message. Returning from it
    // skips Commit and the outer handler, so the old rows stay and the database error is not
    // logged twice.
    try {
      DeleteType(connection, name);
    } catch (const std::exception& e) {
      LogDatabaseFailure(e);
      protocol::ConvertMessage(protocol::msg::MSG_ERROR, "Error attempting to set GWTypeDef.");
      return false;
    }
    CGWTypeDefs types(connection);
    // If X was stored in versions 1 and 2, setting version 3 leaves X with version 3 alone.
    types.Add(GWTypeDefRow{name, version, definition.nativeType.in(), definition.nativeVersion.in(),
                           definition.owner.in()});
    CGWAttributes attributes(connection);
    for (CORBA::ULong i = 0; i < definition.gwAttributes.length(); ++i) {
      GWAttributeRow row;
      row.TypeName = name;
      row.Version = version;
      row.AttributeName = definition.gwAttributes[i].attribName.in();
      row.bKey = definition.gwAttributes[i].bKey;
      attributes.Add(row);
    }
    transaction.Commit();
    return true;
  } catch (const std::exception& e) {
    LogDatabaseFailure(e);
  }
  return false;
}

CORBA::Boolean MapMgr_impl::DeleteGWType(const char* typeName) {
  try {
    odbc::Connection connection(connect_);
    ScopedTransaction transaction(connection);
    DeleteType(connection, typeName);
    transaction.Commit();
    return true;
  } catch (const std::exception& e) {
    LogDatabaseFailure(e);
  }
  return false;
}

}  // namespace nim::admin
