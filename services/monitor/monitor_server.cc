#include "monitor/monitor_server.h"

#include "server/out_of_memory.h"

namespace nim::monitor {

MonitorServer::MonitorServer(DispatchSettings settings) : settings_(settings) {
  nim::server::InstallOutOfMemoryHandler("SE has run out of memory!! Exiting!\n");
}

MonitorServer::~MonitorServer() = default;

bool MonitorServer::InitPOA() { return CreateChildPoa(PortableServer::SINGLE_THREAD_MODEL); }

std::string MonitorServer::GetServerName() {
  return server_name().empty() ? std::string("MONITOR_POA") : server_name();
}

bool MonitorServer::InitServants() {
  servant_ = new MonitorServant(settings_);
  CORBA::Object_var obj = activateServantWithID("THE_MONITOR", servant_.in());
  if (CORBA::is_nil(obj)) {
    Log("Error activating servant!", nim::server::kError);
    return false;
  }
  // The monitor serves its clients even without its name: a failed binding
  // is logged by BindName.
  BindName("Monitor", obj.in());
  return true;
}

}  // namespace nim::monitor
