#pragma once
// The state agent's use of the activator (the ORB's "ImplRepoService"): it
// has the administration service, the monitor and the sync engine started,
// and reads from the activator's list whether a DSM host's server still
// runs.

#include <omniORB4/CORBA.h>

#include <string>

#include "tervak.h"

namespace nim::tervak {

// The activator's name of the sync engine's server.
constexpr const char* kSyncEngineServer = "ZURA_POA";

// Asks the activator to start the named server; returns once it runs.
// False, with the activator client's reason, when it could not.
bool ActivateServer(CORBA::ORB_ptr orb, const std::string& name, std::string* reason);

// The servers as the activator sees them. A server it cannot ask about
// counts as running, so that nothing is started on a guess.
class ActivatorEngineWatch : public SyncEngineWatch {
 public:
  explicit ActivatorEngineWatch(CORBA::ORB_ptr orb) : orb_(CORBA::ORB::_duplicate(orb)) {}
  // Prints "Failed to start the ZURA_POA." when the activator cannot start
  // it; the start through the administration service is tried all the same.
  void ActivateEngine() override;
  bool ServerEnded(const std::string& server) override;

 private:
  CORBA::ORB_var orb_;
};

}  // namespace nim::tervak
