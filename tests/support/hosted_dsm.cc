/*
 * Finds a DSM by polling the naming service, and serves a fake router from the test ORB's root
 * POA.
 */
#include "support/hosted_dsm.h"

#include <omniORB4/Naming.hh>

#include <chrono>

#include "orb/naming.h"
#include "support/test_orb.h"

namespace nim::test {

Nim::DSM_ptr WaitForDsm(NamingService& names, const std::string& name, ChildProcess& host) {
  CORBA::Object_var root = Resolve(names.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root.in());
  Nim::DSM_var dsm;
  host.WaitUntil(
      [&] {
        try {
          CORBA::Object_var obj = nim::orb::ResolveName(context.in(), name);
          dsm = Nim::DSM::_narrow(obj.in());
          return !CORBA::is_nil(dsm);
        } catch (const CosNaming::NamingContext::NotFound&) {
          // A name not bound yet means try again; other exceptions are not caught here.
          return false;
        }
      },
      std::chrono::seconds(20), "binding of " + name);
  // _retn gives up the _var's ownership, so the caller must release the reference.
  return dsm._retn();
}

ActiveRouter::ActiveRouter() : servant(new FakeRouter) {
  id = RootPoa()->activate_object(servant.in());
  CORBA::Object_var obj = RootPoa()->id_to_reference(id.in());
  reference = Nim::Router::_narrow(obj.in());
}

// The POA is told to let go of the servant before the Servant_var member drops its own reference.
ActiveRouter::~ActiveRouter() { RootPoa()->deactivate_object(id.in()); }

}  // namespace nim::test
