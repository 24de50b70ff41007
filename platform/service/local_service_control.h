#pragma once
// The services of one installation, run as processes of this machine:
// declared in "services.ini" in the installation root (see
// service_declaration.h), their state in the folder "service-state" of the
// root: "<name>.pid" while one runs, "<name>.out" with its output and error,
// and "<name>.lock", which makes starts and stops of one service, from any
// process, take turns.
//
// A service is signalled only while its process still has the executable
// and start time its pid file records: a pid file left behind by a crash,
// whose process id now belongs to another program, is removed, never acted
// on. A service runs in the foreground: the process started is the one
// recorded, so a program that forks itself away and ends has failed to start.

#include <chrono>
#include <string>

#include "process/started_program.h"
#include "service/service_control.h"
#include "service/service_declaration.h"

namespace nim::service {

constexpr const char* kStateFolder = "service-state";

struct ServiceSettings {
  std::string root;             // the installation root: services.ini and the state folder
  std::string programs_folder;  // where declared programs are found
  // A stop sends SIGTERM, then SIGKILL when the service has not ended
  // within `grace`, and waits `kill_wait` more for it to go.
  std::chrono::milliseconds grace{5000};
  std::chrono::milliseconds kill_wait{5000};
  // A started program that ends within `settle` has failed to start.
  std::chrono::milliseconds settle{500};
  // The longest wait for a started program's exec (a folder on a hung
  // network file system).
  std::chrono::milliseconds exec_bound{10000};

  // The running program's installation root and programs folder, with the
  // waits above.
  static ServiceSettings ForThisInstallation();
};

class LocalServiceControl : public ServiceControl {
 public:
  explicit LocalServiceControl(ServiceSettings settings);

  ServiceAnswer Query(const std::string& name) override;
  ServiceAnswer Start(const std::string& name) override;
  ServiceAnswer Stop(const std::string& name) override;

  std::string ServicesFile() const;
  std::string PidFile(const std::string& declared_name) const;
  std::string OutputFile(const std::string& declared_name) const;

 private:
  bool Load(const std::string& name, ServiceDeclaration* declaration, std::string* reason) const;
  std::string StateFolder() const;
  std::chrono::milliseconds LockBound() const;
  // Polls until the process no longer has `identity`, at most `bound`.
  bool WaitUntilGone(int pid, const process::ProcessIdentity& identity, std::chrono::milliseconds bound) const;

  ServiceSettings settings_;
};

}  // namespace nim::service
