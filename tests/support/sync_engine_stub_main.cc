// A scripted sync engine in a process of its own, bound in the naming
// service of -ORBInitRef NameService=... .
//
//   sync_engine_stub [ORB options] [--name NAME] [--init false] [--router nil]
//                    [--stop false] [--ping false] [--ping-delay MS]
//
// The name defaults to "ZURA". Once initialised, GetRouter answers a router of its own unless
// --router nil. Prints "READY <IOR>" once bound, then "CALL <operation>
// <detail>" for every call (the detail of Init is its first line).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orb/naming.h"
#include "support/fake_router.h"
#include "support/sync_engine_stub.h"
#include "support/test_orb.h"

int main(int argc, char** argv) {
  std::vector<std::string> orb_args;
  nim::test::SyncEngineScript script;
  std::string name = "ZURA";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value: %s\n", argv[i]);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg.compare(0, 4, "-ORB") == 0) {
      orb_args.push_back(arg);
      orb_args.push_back(value);
    } else if (arg == "--name") {
      name = value;
    } else if (arg == "--init") {
      script.init = value == "true";
    } else if (arg == "--router") {
      script.router = value != "nil";
    } else if (arg == "--stop") {
      script.stop = value == "true";
    } else if (arg == "--ping") {
      script.ping = value == "true";
    } else if (arg == "--ping-delay") {
      script.ping_delay = std::chrono::milliseconds(std::atol(value.c_str()));
    } else {
      std::fprintf(stderr, "unknown option: %s\n", arg.c_str());
      return 2;
    }
  }
  CORBA::ORB_ptr orb = nim::test::TestOrb(orb_args);
  PortableServer::POA_ptr poa = nim::test::RootPoa();
  PortableServer::Servant_var<nim::test::FakeRouter> router = new nim::test::FakeRouter;
  PortableServer::ObjectId_var router_id = poa->activate_object(router.in());
  CORBA::Object_var router_obj = poa->id_to_reference(router_id.in());
  Nim::Router_var router_ref = Nim::Router::_narrow(router_obj);

  PortableServer::Servant_var<nim::test::SyncEngineStub> engine = new nim::test::SyncEngineStub(script, router_ref);
  engine->OnCall([](const std::string& operation, const std::string& detail) {
    std::printf("CALL %s %s\n", operation.c_str(), detail.c_str());
    std::fflush(stdout);
  });
  PortableServer::ObjectId_var id = poa->activate_object(engine.in());
  CORBA::Object_var obj = poa->id_to_reference(id.in());
  try {
    CosNaming::NamingContext_var naming = nim::orb::RootNamingContext(orb);
    nim::orb::BindName(naming.in(), name, obj.in());
  } catch (const CORBA::Exception& ex) {
    std::fprintf(stderr, "cannot bind %s: %s\n", name.c_str(), ex._name());
    return 1;
  }
  CORBA::String_var ior = orb->object_to_string(obj.in());
  std::printf("READY %s\n", ior.in());
  std::fflush(stdout);
  orb->run();
  return 0;
}
