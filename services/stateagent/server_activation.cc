#include "server_activation.h"

#include <activator.hh>

#include <sstream>
#include <vector>

#include "client/imr_command.h"
#include "state_agent.h"

namespace nim::tervak {

bool ActivateServer(CORBA::ORB_ptr orb, const std::string& name, std::string* reason) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = nim::activator::RunImrCommand(orb, {"activate", name}, out, err);
  *reason = err.str();
  while (!reason->empty() && reason->back() == '\n') reason->pop_back();
  return code == 0;
}

bool ActivatorEngineWatch::DiedUnasked() {
  try {
    CORBA::Object_var obj = orb_->resolve_initial_references("ImplRepoService");
    NimActivator::Administration_var activator = NimActivator::Administration::_narrow(obj);
    if (CORBA::is_nil(activator)) return false;
    NimActivator::ServerInfoList_var servers = activator->list();
    for (CORBA::ULong i = 0; i < servers->length(); ++i) {
      if (std::string(servers[i].name.in()) == kSyncEngineServer) return servers[i].state == NimActivator::DIED;
    }
  } catch (const CORBA::Exception& ex) {
    PrintLine(std::string("Could not ask the activator about the ZURA_POA: ") + ex._name());
  }
  return false;
}

void ActivatorEngineWatch::ActivateEngine() {
  std::string reason;
  if (ActivateServer(orb_, kSyncEngineServer, &reason)) return;
  PrintLine("Failed to start the ZURA_POA.");
  if (!reason.empty()) PrintLine("\t" + reason);
}

}  // namespace nim::tervak
