#pragma once
// The system's programs started as real processes for the road tests, as an
// installation runs them: a naming service, an installation root of their
// own with the administration database, the activator (started with the
// environment its servers inherit), the servers scripts/register-servers
// registers, and the administration service, through whose ConfigMgr the
// sample road is defined and whose DeviceMgr drives its sync engine and
// DSMs as the console does. The DSM hosts are registered with the activator
// and started by it; the state agent can be started on the root.
//
// Everything started is stopped when the object goes: the state agent, the
// activator (which stops the servers it started), and any of those servers
// still running after it, found by the process ids the activator listed.

#include <activator.hh>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_idl.h"
#include "process/started_program.h"
#include "support/child_process.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"

namespace nim::test {

class RoadProcesses {
 public:
  // The sync engine's name in the sample road.
  static constexpr const char* kEngine = "SE1";

  // road_dir holds the sample configuration (lumbra.ini, the DSM files, maps).
  explicit RoadProcesses(std::string road_dir);
  ~RoadProcesses();
  RoadProcesses(const RoadProcesses&) = delete;
  RoadProcesses& operator=(const RoadProcesses&) = delete;

  // "NAME=value" entries that fill the "${NAME}" placeholders of the
  // configurations besides ROAD_HOME (road_dir) and ROAD_DATA (the root).
  std::vector<std::string> extra_environment;
  // NIMBREL_OSTREL_TIMINGS for the administration service, set before
  // Start(); empty leaves its own.
  std::string service_timings;

  // The naming service, the activator, the registered servers and the
  // administration service; throws when one of them does not come up.
  void Start();

  // Define through ConfigMgr: the engine with lumbra.ini, a DSM "WOLVIN_X"
  // with X.ini (or the file given), the placeholders filled. Failures are
  // test failures.
  void DefineEngine();
  void DefineDsm(const std::string& name, const std::string& config_file = "");

  // Registers the DSM's host with the activator as the administration
  // service does and has the activator start it, so that its name is bound.
  void RegisterHost(const std::string& name);
  // The same through ConfigMgr::RegisterDSM (a seed run of the host).
  bool RegisterDsm(const std::string& name);

  // The sync engine's server started through the activator, then
  // StartSyncEngine and InitializeSE with the engine's configuration.
  bool StartEngine();
  // DeviceMgr::StartDS alone.
  bool StartDs(const std::string& name);
  // StartInitDS, AttachDS to the engine and RunDS, as the console does.
  bool StartDsm(const std::string& name);
  // AttachDS again (a change of router for an attached DSM), then RunDS
  // when it is not running.
  bool Reattach(const std::string& name);
  bool StopDsm(const std::string& name);
  // The state PollDevices reports for the DSM; null when it lists none.
  Nim::DSMState PolledState(const std::string& name);

  // The state agent on the root, scanning back to back, its waits short.
  std::unique_ptr<ChildProcess> StartAgent();
  // Writes the goals file: the engine running, every DSM DSM_RUNNING.
  void WriteGoals(const std::vector<std::string>& dsms);

  // Kills the activator with SIGKILL (the servers it started run on, in
  // sessions of their own) and starts it again on the same port and root.
  void KillAndRestartActivator();

  // The server as the activator lists it (its process id noted for the
  // clean-up); a record with state STOPPED and pid 0 when not registered.
  NimActivator::ServerInfo Server(const std::string& name);
  // Kills the server's process with SIGKILL and waits until the activator
  // no longer lists that process as running; the killed process id.
  int Kill(const std::string& name);
  // The processes that run on the root (NIMBREL_HOME names it in their
  // environment): each one's program name and arguments, by process id.
  std::map<int, std::vector<std::string>> RootProcesses() const;
  // How many of them run the program (by its file name).
  int CountRunning(const std::string& program) const;
  // How many DSM hosts (Wolvin) run for the DSM.
  int HostsOf(const std::string& dsm) const;
  // Stops the activator as make run's Ctrl-C does (it ends the servers it
  // started or adopted); the clean-up still ends any that outlive it.
  void StopActivator();

  // What the server printed, across its restarts (<root>/<name>.out).
  std::string ServerOutput(const std::string& name) const;
  // The state agent's log.
  std::string AgentLog() const;

  // The engine and those of `dsms` not running; one line naming the failure
  // when the service does not answer.
  std::vector<std::string> NotUp(const std::vector<std::string>& dsms);

  Nim::ConfigMgr_ptr config() { return config_.in(); }
  Nim::DeviceMgr_ptr device() { return device_.in(); }
  NamingService& names() { return names_; }
  TempDir& data() { return data_; }
  std::string root() const { return data_.path(); }
  const std::string& road_dir() const { return road_dir_; }

 private:
  std::vector<std::string> ServerEnvironment() const;
  std::vector<std::string> ReadConfig(const std::string& file);
  NimActivator::Administration_ptr Activator();
  void StartActivator();
  void EndLeftovers();

  std::string road_dir_;
  NamingService names_;
  TempDir data_;
  int activator_port_ = 0;
  std::unique_ptr<ChildProcess> activator_;
  Nim::ConfigMgr_var config_;
  Nim::DeviceMgr_var device_;
  // Every server the activator listed, by id, as it was when listed.
  std::map<int, nim::process::ProcessIdentity> server_pids_;
};

// Polls until holds() or the time is up; answers whether it held.
template <typename Pred>
bool Eventually(Pred holds, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace nim::test
