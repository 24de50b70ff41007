// A holder of the console's callback reference in a process of its own, as
// the administration service is: sends `count` numbered failure texts, then
// `large` texts of `size` bytes each, in that order, to the reference given
// as a string, and prints "sent" once every one has left.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// glibc's <sys/sysmacros.h> defines major and minor, which RefDat's members
// are named.
#include <omniORB4/CORBA.h>
#undef major
#undef minor
#include <admin.hh>

#include "orb/orb_args.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string reference = argv[1];
  const int count = std::atoi(argv[2]);
  const int large = std::atoi(argv[3]);
  const std::string big(static_cast<size_t>(std::atol(argv[4])), 'm');
  try {
    nim::orb::OrbArgs args(std::vector<std::string>{"relay_sender"});
    CORBA::ORB_var orb = CORBA::ORB_init(args.argc(), args.argv(), "");
    CORBA::Object_var object = orb->string_to_object(reference.c_str());
    Nim::ServiceCB_var callback = Nim::ServiceCB::_narrow(object);
    if (CORBA::is_nil(callback)) return 3;
    for (int i = 0; i < count; ++i) callback->RelayMessage(("WOLVIN_B: failure " + std::to_string(i)).c_str());
    for (int i = 0; i < large; ++i) callback->RelayMessage(("large " + std::to_string(i) + " " + big).c_str());
    // A oneway call has left once a two-way one behind it on the same
    // connection is answered; the non-existence check is one.
    if (callback->_non_existent()) return 4;
    std::printf("sent\n");
    std::fflush(stdout);
    orb->destroy();
  } catch (const CORBA::Exception& ex) {
    std::printf("failed: %s\n", ex._name());
    return 1;
  }
  return 0;
}
