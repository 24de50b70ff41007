/*
 * Starts omniNames on a picked port and waits for that port before the constructor returns.
 */
#include "support/naming_service.h"

#include <chrono>

#include "support/free_port.h"

namespace nim::test {

NamingService::NamingService() : dir_("names"), port_(FreeLoopbackPort()) {
  // The same port goes to -start and to the endpoint, which binds the server to loopback only.
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      NIMBREL_OMNINAMES, "-start", std::to_string(port_), "-logdir", dir_.path(),
      "-ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(port_)});
  process_->WaitForPort(port_, std::chrono::seconds(15));
}

std::string NamingService::Corbaloc() const {
  return "corbaloc::127.0.0.1:" + std::to_string(port_) + "/NameService";
}

}  // namespace nim::test
