#pragma once
// VODudServer: the administration service's server object. Its five
// managers share one persistent POA named after the server ("VODUD" unless
// -s names it) whose requests the ORB's threads serve side by side, so one
// slow call holds no other client: each servant guards its own state. The
// message listener gets the single-threaded transient POA "ListenerPoa",
// which takes the monitor's batches one at a time.
//
// The servants are created on the main thread before the ORB runs and live
// until the ORB is destroyed at the end of the process.

#include <string>

#include "admin/admin_idl.h"
#include "admin/config/config_mgr_impl.h"
#include "admin/config/map_mgr_impl.h"
#include "admin/devices/device_mgr_impl.h"
#include "admin/scheduler/scheduler_impl.h"
#include "admin/security/security_mgr_impl.h"
#include "server/corba_server.h"

namespace nim::admin {

class VODudServer : public nim::server::CorbaServer {
 public:
  // `data_folder` holds "Varnel.mdb"; empty means the installation's data folder.
  explicit VODudServer(std::string data_folder = std::string());
  ~VODudServer() override;

  bool InitPOA() override;
  bool InitServants() override;
  // The -s value when given, else "VODUD".
  std::string GetServerName() override;

  PortableServer::POA_ptr listener_poa() const { return listener_poa_.in(); }
  SecurityMgr_impl* security_mgr() const { return security_mgr_.in(); }
  ConfigMgr_impl* config_mgr() const { return config_mgr_.in(); }
  DeviceMgr_impl* device_mgr() const { return device_mgr_.in(); }
  MapMgr_impl* map_mgr() const { return map_mgr_.in(); }
  GWScheduler_impl* scheduler() const { return scheduler_.in(); }

 private:
  // Ends the configuration manager's monitor renewals, stops the scheduler
  // and waits for its item threads, which call the device and configuration
  // managers, before the ORB and the managers go.
  void ShutdownRequested() override;

  // Activates the servant under `id` and binds it as `name`; nil (logged
  // with `failure`) when it cannot be activated or bound.
  CORBA::Object_ptr Publish(const char* id, const char* name, PortableServer::Servant servant, const char* failure);

  std::string data_folder_;
  PortableServer::POA_var listener_poa_;
  // Each holds one reference to its servant; the POA holds its own while
  // the servant is active.
  PortableServer::Servant_var<DeviceMgr_impl> device_mgr_;
  PortableServer::Servant_var<ConfigMgr_impl> config_mgr_;
  PortableServer::Servant_var<MapMgr_impl> map_mgr_;
  PortableServer::Servant_var<SecurityMgr_impl> security_mgr_;
  PortableServer::Servant_var<GWScheduler_impl> scheduler_;
  Nim::DeviceMgr_var device_mgr_ref_;
  Nim::ConfigMgr_var config_mgr_ref_;
};

}  // namespace nim::admin
