#pragma once
// The ORB of a peer process for the wire tests: it listens on
// 127.0.0.1:<port> and serves objects under fixed keys through the INS POA,
// so that the tests reach them as corbaloc::127.0.0.1:<port>/<key>.

#include <omniORB4/CORBA.h>

#include <cstdio>
#include <string>

#include "orb/orb_args.h"

namespace nim::test {

class PeerOrb {
 public:
  PeerOrb(const char* program, const char* port) {
    const std::string endpoint = std::string("giop:tcp:127.0.0.1:") + port;
    nim::orb::OrbArgs args({program, "-ORBendPoint", endpoint});
    orb_ = CORBA::ORB_init(args.argc(), args.argv());
    CORBA::Object_var obj = orb_->resolve_initial_references("omniINSPOA");
    poa_ = PortableServer::POA::_narrow(obj);
  }

  // The servant stays the caller's and must outlive Run.
  void Serve(const char* key, PortableServer::Servant servant) {
    PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(key);
    poa_->activate_object_with_id(id, servant);
  }

  // Prints READY once the objects are served, then serves until the process
  // is stopped.
  void Run() {
    PortableServer::POAManager_var manager = poa_->the_POAManager();
    manager->activate();
    std::printf("READY\n");
    std::fflush(stdout);
    orb_->run();
  }

 private:
  CORBA::ORB_var orb_;
  PortableServer::POA_var poa_;
};

}  // namespace nim::test
