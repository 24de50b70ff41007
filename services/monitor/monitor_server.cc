#include "monitor/monitor_server.h"

#include <cstdio>
#include <cstdlib>
#include <new>


namespace nim::monitor {
namespace {

char* g_reserve = nullptr;

void OnOutOfMemory() {
  delete[] g_reserve;
  g_reserve = nullptr;
  std::fputs("SE has run out of memory!! Exiting!\n", stderr);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void InstallOutOfMemoryHandler() {
  if (g_reserve == nullptr) g_reserve = new char[2048];
  std::set_new_handler(OnOutOfMemory);
}

MonitorServer::MonitorServer(DispatchSettings settings) : settings_(settings) {
  InstallOutOfMemoryHandler();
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
