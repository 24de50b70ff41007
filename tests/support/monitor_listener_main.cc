// A listener process for tests of the monitor: it finds "Monitor" through
// the naming service given with -ORBInitRef, registers itself and prints
// "REGISTERED <id>", then "LINE <text>" for every line it receives, until
// it is ended.
#include <omniORB4/Naming.hh>
#include <vizideru.hh>

#include <cstdio>

#include "orb/naming.h"
#include "orb/orb_args.h"

namespace {

class PrintingListener : public POA_vizideru::listener {
 public:
  void ReceiveMessages(const vizideru::msgList& batch) override {
    std::printf("BATCH %u\n", static_cast<unsigned>(batch.length()));
    for (CORBA::ULong i = 0; i < batch.length(); ++i) std::printf("LINE %s\n", batch[i].in());
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  try {
    nim::orb::OrbArgs args(argc, argv);
    CORBA::ORB_var orb = CORBA::ORB_init(args.argc(), args.argv());
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();

    obj = nim::orb::ResolveName(orb.in(), "Monitor");
    vizideru::monitor_var monitor = vizideru::monitor::_narrow(obj);

    PortableServer::Servant_var<PrintingListener> servant = new PrintingListener;
    PortableServer::ObjectId_var id = poa->activate_object(servant.in());
    obj = poa->id_to_reference(id.in());
    vizideru::listener_var listener = vizideru::listener::_narrow(obj);
    const CORBA::Short registered = monitor->RegisterListener(listener.in(), 1);
    std::printf("REGISTERED %d\n", static_cast<int>(registered));
    std::fflush(stdout);
    orb->run();
    orb->destroy();
  } catch (const CORBA::Exception& ex) {
    std::printf("FAILED %s\n", ex._name());
    return 1;
  }
  return 0;
}
