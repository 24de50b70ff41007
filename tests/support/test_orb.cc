/*
 * Keeps one ORB and one root POA for the process, both made by the first TestOrb call. RootPoa and
 * Resolve go through TestOrb too, so if either comes first, the ORB starts without extra
 * arguments.
 */
#include "support/test_orb.h"

#include <mutex>

#include "orb/orb_args.h"

namespace nim::test {
namespace {

std::once_flag g_once;
CORBA::ORB_var g_orb;
PortableServer::POA_var g_poa;

}  // namespace

CORBA::ORB_ptr TestOrb(const std::vector<std::string>& extra_args) {
  std::call_once(g_once, [&] {
    std::vector<std::string> args{"nimbrel-test"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    nim::orb::OrbArgs prepared(args);
    g_orb = CORBA::ORB_init(prepared.argc(), prepared.argv());
    CORBA::Object_var obj = g_orb->resolve_initial_references("RootPOA");
    g_poa = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var mgr = g_poa->the_POAManager();
    // A POA manager starts in the holding state, where requests wait undelivered.
    mgr->activate();
  });
  // g_orb keeps ownership; the caller must not release the result.
  return g_orb.in();
}

PortableServer::POA_ptr RootPoa() {
  TestOrb();
  return g_poa.in();
}

CORBA::Object_ptr Resolve(const std::string& ref) { return TestOrb()->string_to_object(ref.c_str()); }

}  // namespace nim::test
