#pragma once
// What tests of a running Pastrel share: waiting for its names, and the
// changes a router stand-in hands it.
#include <omniORB4/Naming.hh>
#include <dsm.hh>

#include <chrono>
#include <cstddef>
#include <string>

#include "orb/naming.h"
#include "support/child_process.h"
#include "support/naming_service.h"
#include "support/test_orb.h"

namespace nim::test {

// The object bound under `name`, narrowed, once `server` has bound it
// (20 s at most; the server's end fails the wait at once).
template <typename Interface>
typename Interface::_ptr_type WaitForName(NamingService& names, const std::string& name, ChildProcess& server) {
  CORBA::Object_var root = Resolve(names.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root.in());
  typename Interface::_var_type found;
  server.WaitUntil(
      [&] {
        try {
          CORBA::Object_var obj = nim::orb::ResolveName(context.in(), name);
          found = Interface::_narrow(obj.in());
          return !CORBA::is_nil(found);
        } catch (const CosNaming::NamingContext::NotFound&) {
          return false;
        }
      },
      std::chrono::seconds(20), "binding of " + name);
  return found._retn();
}

// A change of User n from WOLVIN_A, with a value of `padding` bytes beside
// it when padding is not 0.
Nim::ChangeDescriptor UserChange(int n, std::size_t padding = 0);

}  // namespace nim::test
