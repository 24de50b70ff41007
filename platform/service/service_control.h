#pragma once
// Control of the system's own services (the state agent, the trigger agent):
// start one, stop one, ask whether it runs. Callers hold a ServiceControl so
// that their tests can hand them the recording fake of
// service/testing/recording_service_control.h instead of real processes.

#include <string>

namespace nim::service {

enum class ServiceStatus {
  kAccepted,    // started, stopped, or (for a query) running
  kNotRunning,  // a query or stop found the service not running
  kFailed,      // unknown name, bad declaration, or the request could not be carried out
};

struct ServiceAnswer {
  ServiceStatus status = ServiceStatus::kFailed;
  int pid = 0;         // the service's process id while it runs, else 0
  std::string detail;  // one line for the user: what happened, or why not
};

// "accepted", "not running" or "failed".
const char* StatusText(ServiceStatus status);

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // kAccepted with the pid while it runs, kNotRunning otherwise.
  virtual ServiceAnswer Query(const std::string& name) = 0;
  // kAccepted once it runs (also when it already ran), kFailed otherwise.
  virtual ServiceAnswer Start(const std::string& name) = 0;
  // kAccepted once it has ended, kNotRunning when it did not run.
  virtual ServiceAnswer Stop(const std::string& name) = 0;
};

}  // namespace nim::service
