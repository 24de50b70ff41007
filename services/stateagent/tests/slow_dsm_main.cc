// A DSM in a process of its own, whose state query takes its time: calls to
// a servant in the calling process are direct and never time out.
//   slow_dsm NAMESERVICE-REF NAME STATE DELAY-MS

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent_fakes.h"
#include "orb/naming.h"
#include "support/test_orb.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: slow_dsm NAMESERVICE-REF NAME STATE DELAY-MS\n");
    return 2;
  }
  using namespace nim::tervak::test;
  CORBA::ORB_ptr orb = nim::test::TestOrb({"-ORBInitRef", std::string("NameService=") + argv[1], "-ORBendPoint",
                                           "giop:tcp:127.0.0.1:"});
  auto behaviour = std::make_shared<DsmBehaviour>();
  behaviour->state = std::atoi(argv[3]);
  behaviour->getStateDelayMs = std::atoi(argv[4]);
  PortableServer::POA_ptr poa = nim::test::RootPoa();
  PortableServer::ObjectId_var reporter_id = poa->activate_object(new FakeReporter(behaviour));
  CORBA::Object_var reporter_obj = poa->id_to_reference(reporter_id.in());
  Nim::StateReporter_var reporter = Nim::StateReporter::_narrow(reporter_obj);
  PortableServer::ObjectId_var dsm_id = poa->activate_object(new FakeDsm(behaviour, reporter.in()));
  CORBA::Object_var dsm = poa->id_to_reference(dsm_id.in());
  CosNaming::NamingContext_var root = nim::orb::RootNamingContext(orb);
  nim::orb::BindName(root, argv[2], dsm);
  std::printf("bound\n");
  std::fflush(stdout);
  orb->run();
  return 0;
}
