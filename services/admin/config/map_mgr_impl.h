#pragma once
// MapMgr_impl: the catalogue of gateway types in tables GWTypeDefs and
// GWAttributes. It keeps no state; every operation opens its own
// connection. A type is listed by name and version, and replaced or deleted
// by name (every version of it).

#include <string>

#include "admin/admin_idl.h"
#include "admin/db/record_set.h"

namespace nim::admin {

class MapMgr_impl : public POA_Nim::MapMgr {
 public:
  explicit MapMgr_impl(std::string connect = AdminConnectString());

  // Raises PERSIST_STORE when the tables cannot be read: a failure never
  // looks like an empty catalogue.
  Nim::GWTypeDefSeq* ListGWTypes() override;
  // Looks nothing up: an empty definition for any name.
  Nim::GWTypeDef* GetGWType(const char* typeName) override;
  // Replaces every version of the type's name, in one transaction.
  CORBA::Boolean SetGWType(const Nim::GWTypeDef& definition) override;
  // Deletes every version of the name with its attributes; true also when
  // nothing was stored.
  CORBA::Boolean DeleteGWType(const char* typeName) override;

 private:
  std::string connect_;
};

}  // namespace nim::admin
