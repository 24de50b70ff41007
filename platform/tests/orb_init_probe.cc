// Prepares its command line as every program of the system does, hands it
// to ORB_init and reports whether the ORB accepted it.
#include <omniORB4/CORBA.h>

#include <cstdio>

#include "orb/orb_args.h"

int main(int argc, char** argv) {
  nim::orb::OrbArgs args(argc, argv);
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(args.argc(), args.argv());
    orb->destroy();
  } catch (const CORBA::SystemException& ex) {
    std::fprintf(stderr, "ORB_init refused: %s\n", ex._name());
    return 1;
  }
  return 0;
}
