// nimbrel-service: starts, stops and queries the services of this
// installation (see service_command.h).

#include <iostream>

#include "service/local_service_control.h"
#include "service/service_command.h"

int main(int argc, char** argv) {
  nim::service::LocalServiceControl control(nim::service::ServiceSettings::ForThisInstallation());
  return nim::service::RunServiceCommand(std::vector<std::string>(argv + 1, argv + argc), control, std::cout,
                                         std::cerr);
}
