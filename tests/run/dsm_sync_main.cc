// Asks a running DSM for a synchronisation, as an operator does from the
// console's synchronisation dialog, for the whole-system tests.
//
//   run_dsm_sync -ORBInitRef NameService=<corbaloc> DSM_NAME full|incremental TYPE...
//
// Resolves DSM_NAME in the naming service and calls DSM::Sync with the
// types. Exit status 0 when the DSM answered that it started.
#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <cstdio>
#include <string>
#include <vector>

#include "dsm.hh"
#include "orb/naming.h"
#include "orb/orb_args.h"

int main(int argc, char** argv) {
  nim::orb::OrbArgs args(argc, argv);
  CORBA::ORB_var orb = CORBA::ORB_init(args.argc(), args.argv());
  const std::vector<std::string> rest = args.Remaining();
  if (rest.size() < 4 || (rest[2] != "full" && rest[2] != "incremental")) {
    std::fputs("usage: run_dsm_sync -ORBInitRef NameService=<corbaloc> DSM_NAME full|incremental TYPE...\n", stderr);
    return 2;
  }
  int status = 1;
  try {
    CORBA::Object_var found = nim::orb::ResolveName(orb.in(), rest[1]);
    Nim::DSM_var dsm = Nim::DSM::_narrow(found.in());
    Nim::SeqStr types;
    types.length(static_cast<CORBA::ULong>(rest.size() - 3));
    for (size_t i = 3; i < rest.size(); ++i) types[static_cast<CORBA::ULong>(i - 3)] = rest[i].c_str();
    if (!CORBA::is_nil(dsm) && dsm->Sync(types, rest[2] == "full")) {
      std::puts("Sync: started");
      status = 0;
    } else {
      std::puts("Sync: refused (see the DSM's log)");
    }
  } catch (const CORBA::Exception& ex) {
    std::fprintf(stderr, "DSM not reached: %s\n", ex._name());
  }
  orb->destroy();
  return status;
}
