// A server that announces itself like the others but never ends by itself:
// its shutdown leaves the process hanging with the termination signals
// still blocked, so only SIGKILL ends it.
#include <demo.hh>

#include <chrono>
#include <string>
#include <thread>

#include "server/corba_server.h"
#include "server/server_main.h"
#include "support/echo_demo_servant.h"

namespace {

class StubbornServer : public nim::server::CorbaServer {
 public:
  ~StubbornServer() override {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::string GetServerName() override { return server_name().empty() ? "STUBBORN" : server_name(); }
  bool InitServants() override {
    servant_ = new nim::test::EchoDemoServant;
    CORBA::Object_var obj = activateServantWithID("THE_DEMO", servant_.in());
    return !CORBA::is_nil(obj) && BindName(GetServerName(), obj.in());
  }

 private:
  PortableServer::Servant_var<nim::test::EchoDemoServant> servant_;
};

}  // namespace

nim::server::CorbaServer* nim::server::CreateServer() { return new StubbornServer; }
