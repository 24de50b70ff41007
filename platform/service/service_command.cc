/*
 * Maps one command line to one request on a ServiceControl, and the answer to a stream and an exit
 * code. The argument count and the verb are settled before `control` is called, so a wrong command
 * line reaches no service. Verbs match exactly, with case, while the name is passed on as given
 * for the control to judge.
 */
#include "service/service_command.h"

namespace nim::service {
namespace {

constexpr const char* kUsage =
    "usage: nimbrel-service start|stop|query NAME\n"
    "  Starts, stops or queries a service declared in services.ini of the installation root\n"
    "  (NIMBREL_HOME). Exit codes: 0 accepted, 1 failed, 2 usage, 3 not running.\n";

}  // namespace

int RunServiceCommand(const std::vector<std::string>& args, ServiceControl& control, std::ostream& out,
                      std::ostream& err) {
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    out << kUsage;
    return kExitAccepted;
  }
  if (args.size() != 2) {
    err << kUsage;
    return kExitUsage;
  }
  const std::string& verb = args[0];
  const std::string& name = args[1];
  ServiceAnswer answer;
  if (verb == "start") {
    answer = control.Start(name);
  } else if (verb == "stop") {
    answer = control.Stop(name);
  } else if (verb == "query") {
    answer = control.Query(name);
  } else {
    err << "nimbrel-service: unknown command \"" << verb << "\"\n" << kUsage;
    return kExitUsage;
  }
  // A failure leaves the switch to the common ending below, the one path that writes an answer's
  // detail to `err`.
  switch (answer.status) {
    case ServiceStatus::kAccepted:
      out << answer.detail << "\n";
      return kExitAccepted;
    case ServiceStatus::kNotRunning:
      out << answer.detail << "\n";
      return kExitNotRunning;
    case ServiceStatus::kFailed:
      break;
  }
  err << "nimbrel-service: " << answer.detail << "\n";
  return kExitFailed;
}

}  // namespace nim::service
