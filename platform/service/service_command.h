#pragma once
// The command line of nimbrel-service:
//
//   nimbrel-service start|stop|query NAME
//
// A name with blanks is one argument (quote it in the shell). What happened
// goes to standard output, a failure to standard error. Exit codes:
//   0  accepted: started (or already running), stopped, or running
//   1  failed: unknown service, bad declaration, or the request failed
//   2  wrong command line
//   3  not running (query, or stop of a service that did not run)

#include <ostream>
#include <string>
#include <vector>

#include "service/service_control.h"

namespace nim::service {

constexpr int kExitAccepted = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotRunning = 3;

// Runs the command of `args` (without the program name) against `control`.
int RunServiceCommand(const std::vector<std::string>& args, ServiceControl& control, std::ostream& out,
                      std::ostream& err);

}  // namespace nim::service
