// nimbrel-imr: the activator's command-line client.
#include <iostream>

#include "client/imr_command.h"
#include "orb/orb_args.h"

int main(int argc, char** argv) {
  CORBA::ORB_var orb;
  try {
    nim::orb::OrbArgs args(argc, argv);
    orb = CORBA::ORB_init(args.argc(), args.argv());
    std::vector<std::string> words = args.Remaining();
    // Only the options this ORB knows were taken; the command follows the
    // program name.
    words.erase(words.begin());
    const int code = nim::activator::RunImrCommand(orb.in(), words, std::cout, std::cerr);
    orb->destroy();
    return code;
  } catch (const CORBA::Exception& e) {
    std::cerr << "nimbrel-imr: " << e._name() << "\n";
    return 1;
  }
}
