/*
 * Polls the naming service until the demo server's object is bound under the given name and
 * narrows to Demo, then returns the reference.
 */
#include "demo_client.h"

#include "support/test_orb.h"

namespace nim::test {

nimtest::Demo_ptr WaitForDemo(NamingService& names, const std::string& name, ChildProcess& server,
                              std::chrono::milliseconds timeout) {
  CORBA::Object_var root = Resolve(names.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root);
  CosNaming::Name binding;
  binding.length(1);
  binding[0].id = name.c_str();
  binding[0].kind = "";
  nimtest::Demo_var demo;
  server.WaitUntil(
      [&] {
        try {
          CORBA::Object_var obj = context->resolve(binding);
          demo = nimtest::Demo::_narrow(obj);
          return !CORBA::is_nil(demo);
        } catch (const CosNaming::NamingContext::NotFound&) {
          return false;
        }
      },
      timeout, "binding of " + name);
  // Ownership passes to the caller, who must release the reference or keep it in a Demo_var.
  return demo._retn();
}

}  // namespace nim::test
