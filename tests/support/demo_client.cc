/*
 * Polls the naming service until a demo server's name resolves to a usable reference.
 */
#include "support/demo_client.h"

#include "orb/naming.h"
#include "support/test_orb.h"

namespace nim::test {

nimtest::Demo_ptr WaitForDemo(NamingService& names, const std::string& name, ChildProcess& server,
                              std::chrono::milliseconds timeout) {
  CORBA::Object_var root = Resolve(names.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root);
  nimtest::Demo_var demo;
  server.WaitUntil(
      [&] {
        try {
          CORBA::Object_var obj = nim::orb::ResolveName(context.in(), name);
          demo = nimtest::Demo::_narrow(obj);
          return !CORBA::is_nil(demo);
        } catch (const CosNaming::NamingContext::NotFound&) {
          // Only an unbound name means "not yet"; other exceptions are not caught here.
          return false;
        }
      },
      timeout, "binding of " + name);
  // Ownership passes to the caller, who must release the reference.
  return demo._retn();
}

}  // namespace nim::test
