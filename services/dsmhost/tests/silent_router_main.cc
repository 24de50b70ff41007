// A router in a process of its own that takes every Notify and never
// answers it: the DSM host's bound on router calls is tested against it
// (calls inside one process ignore call time-outs).
#include <cstdio>

#include "support/fake_router.h"
#include "support/test_orb.h"

int main() {
  CORBA::ORB_ptr orb = nim::test::TestOrb();
  PortableServer::Servant_var<nim::test::FakeRouter> router = new nim::test::FakeRouter;
  router->AnswerNever(nim::test::FakeRouter::Operation::kNotify);
  PortableServer::ObjectId_var id = nim::test::RootPoa()->activate_object(router.in());
  CORBA::Object_var obj = nim::test::RootPoa()->id_to_reference(id.in());
  CORBA::String_var ior = orb->object_to_string(obj.in());
  std::printf("%s\n", static_cast<const char*>(ior));
  std::fflush(stdout);
  orb->run();
  return 0;
}
