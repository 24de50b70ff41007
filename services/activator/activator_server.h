#pragma once
// The activator program's server: the framework's start-up with the
// activator's table, its administration object at the fixed object key
// "ImplRepoService" (so corbaloc::HOST:PORT/ImplRepoService reaches it) and
// the persistent POA whose references route through it.
//
// Options beside the framework's: -a<ms> the start-up time-out (default
// 30000), -g<ms> the grace period between asking a server to end, SIGTERM
// and SIGKILL (default 5000). Registrations are kept in
// "activator.registrations" in the installation root, the servers known to
// run in "activator.processes" (a restarted activator adopts those that
// still run); each started server's output goes to "<name>.out" beside it.

#include <atomic>
#include <memory>

#include "activator.h"
#include "administration_servant.h"
#include "forwarding_locator.h"
#include "server/corba_server.h"

namespace nim::activator {

class ActivatorServer : public server::CorbaServer {
 public:
  ActivatorServer();
  // Stops the servers it started, after the ORB is gone.
  ~ActivatorServer() override;

  int ProcessOption(const char* text, int position, bool is_last) override;
  bool InitServants() override;
  std::string GetServerName() override;
  void Usage() override;

 protected:
  void ShutdownRequested() override;

 private:
  Settings settings_;
  std::unique_ptr<Activator> activator_;
  std::unique_ptr<ForwardingLocator> locator_;
  // What a shutdown, which may come from any thread, may reach.
  std::atomic<Activator*> live_activator_{nullptr};
  PortableServer::Servant_var<AdministrationServant> servant_;
};

}  // namespace nim::activator
