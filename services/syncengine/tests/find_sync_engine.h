#pragma once
// The sync engine that a Lumbra program of a test bound as "ZURA".

#include <sync_engine.hh>

#include <omniORB4/Naming.hh>

#include "orb/naming.h"
#include "support/naming_service.h"
#include "support/test_orb.h"

namespace nim::lumbra::testing {

inline Nim::SyncEngine_ptr FindSyncEngine(nim::test::NamingService& names) {
  CORBA::Object_var obj = nim::test::Resolve(names.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(obj.in());
  CORBA::Object_var se = nim::orb::ResolveName(context.in(), "ZURA");
  return Nim::SyncEngine::_narrow(se.in());
}

}  // namespace nim::lumbra::testing
