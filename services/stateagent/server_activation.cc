/*
 * Starts servers by running the activator client's "activate" command within this process, and
 * reads their state from the activator's own list. ActivatorEngineWatch offers both to the agent
 * and asks afresh on each call, so no earlier answer is reused.
 */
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
  // What the client writes to `err` becomes the caller's reason; `out` is dropped.
  const int code = nim::activator::RunImrCommand(orb, {"activate", name}, out, err);
  *reason = err.str();
  while (!reason->empty() && reason->back() == '\n') reason->pop_back();
  return code == 0;
}

namespace {

// The named server as the activator lists it; false when the activator
// cannot be asked or does not list it.
bool ListedServer(CORBA::ORB_ptr orb, const std::string& name, NimActivator::ServerInfo* info) {
  try {
    CORBA::Object_var obj = orb->resolve_initial_references("ImplRepoService");
    NimActivator::Administration_var activator = NimActivator::Administration::_narrow(obj);
    if (CORBA::is_nil(activator)) return false;
    NimActivator::ServerInfoList_var servers = activator->list();
    for (CORBA::ULong i = 0; i < servers->length(); ++i) {
      if (name != servers[i].name.in()) continue;
      *info = servers[i];
      return true;
    }
  } catch (const CORBA::Exception& ex) {
    // A CORBA failure ends here and reads to the caller like a server that is not listed.
    PrintLine("Could not ask the activator about the " + name + ": " + ex._name());
  }
  return false;
}

}  // namespace

bool ActivatorEngineWatch::ServerEnded(const std::string& server) {
  NimActivator::ServerInfo info;
  // The state is read only once a match has filled `info`; an unlisted server gives false, as a
  // running one does.
  return ListedServer(orb_, server, &info) && info.state != NimActivator::RUNNING;
}

void ActivatorEngineWatch::ActivateEngine() {
  std::string reason;
  if (ActivateServer(orb_, kSyncEngineServer, &reason)) return;
  PrintLine("Failed to start the ZURA_POA.");
  if (!reason.empty()) PrintLine("\t" + reason);
}

}  // namespace nim::tervak
