#pragma once
// The monitor service's server: a single-threaded POA serving the monitor
// object "THE_MONITOR", bound as "Monitor".

#include <string>

#include "monitor/monitor_servant.h"
#include "server/corba_server.h"

namespace nim::monitor {

class MonitorServer : public nim::server::CorbaServer {
 public:
  explicit MonitorServer(DispatchSettings settings = {});
  ~MonitorServer() override;

  // The ORB calls the servant's operations one at a time.
  bool InitPOA() override;
  bool InitServants() override;
  // The -s value, else "MONITOR_POA".
  std::string GetServerName() override;
  void Usage() override {}

 private:
  DispatchSettings settings_;
  PortableServer::Servant_var<MonitorServant> servant_;
};

}  // namespace nim::monitor
