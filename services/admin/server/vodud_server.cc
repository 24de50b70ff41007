#include "admin/server/vodud_server.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "admin/admin_messages.h"
#include "admin/config/config_mgr_impl.h"
#include "admin/config/map_mgr_impl.h"
#include "admin/db/data_source.h"
#include "admin/devices/device_mgr_impl.h"
#include "admin/scheduler/scheduler_impl.h"
#include "admin/security/security_mgr_impl.h"
#include "layout/layout.h"
#include "server/process_log.h"

namespace nim::admin {

using nim::server::kError;
using nim::server::kTrace;

namespace {
// The longest wait for the scheduler's item threads at shutdown: above the
// longest bounded call an item makes into the device manager.
constexpr std::chrono::milliseconds kSchedulerStopBound{std::chrono::minutes(3)};
}  // namespace

// The context is set before the first line is logged, so that every line of
// the service carries it, whatever -s names the server.
VODudServer::VODudServer(std::string data_folder) : data_folder_(std::move(data_folder)) {
  nim::server::SetLogContext("VODUD", "VODUD");
}

// The ORB's destruction has deactivated the servants by now; the last
// references go with the members.
VODudServer::~VODudServer() = default;

std::string VODudServer::GetServerName() { return server_name().empty() ? std::string("VODUD") : server_name(); }

void VODudServer::ShutdownRequested() {
  if (config_mgr_.in() != nullptr) config_mgr_->StopRenewal();
  // A blocking Synchronize of a scheduled item gives up its wait at once.
  if (device_mgr_.in() != nullptr) device_mgr_->CancelWaits();
  if (scheduler_.in() != nullptr) scheduler_->Stop(kSchedulerStopBound);
}

bool VODudServer::InitPOA() {
  // Requests of different clients run side by side; each servant locks its own state.
  if (!CreateChildPoa(PortableServer::ORB_CTRL_MODEL)) return false;
  listener_poa_ = CreatePoa("ListenerPoa", PortableServer::SINGLE_THREAD_MODEL, PortableServer::TRANSIENT);
  if (CORBA::is_nil(listener_poa_)) {
    Log("Failed to initialize POA/POAManager.", kTrace);
    return false;
  }
  return true;
}

CORBA::Object_ptr VODudServer::Publish(const char* id, const char* name, PortableServer::Servant servant,
                                       const char* failure) {
  CORBA::Object_var obj = activateServantWithID(id, servant);
  if (CORBA::is_nil(obj)) {
    Log(failure, kError);
    return CORBA::Object::_nil();
  }
  // A manager the console cannot find by name is of no use: that fails the start.
  if (!BindName(name, obj.in())) return CORBA::Object::_nil();
  return obj._retn();
}

bool VODudServer::InitServants() {
  nim::server::SetLogContext("VODUD", "VODUD");
  RegisterAdminTexts();

  const std::string folder = data_folder_.empty() ? nim::layout::DataFolder() : data_folder_;
  if (!CheckAdminDataSource(folder)) {
    Log("ODBC configuration error...exiting!", kError);
    EndProcess(1);
  }

  security_mgr_ = new SecurityMgr_impl();
  CORBA::Object_var security = Publish("SECMGR_SERVANT", "SecurityMgr", security_mgr_.in(),
                                       "Error activating SecurityMgr servant!");
  if (CORBA::is_nil(security)) return false;

  config_mgr_ = new ConfigMgr_impl(*this);
  CORBA::Object_var config = Publish("CONFIGMGR_SERVANT", "ConfigMgr", config_mgr_.in(),
                                     "Error activating ConfigMgr servant!");
  if (CORBA::is_nil(config)) return false;
  config_mgr_ref_ = Nim::ConfigMgr::_narrow(config);

  Log("Initializing servants...", kTrace);

  // Tests and demonstrations shorten the device manager's bounds and pauses.
  DeviceMgrTimings timings;
  if (const char* overrides = std::getenv("NIMBREL_OSTREL_TIMINGS"); overrides != nullptr) {
    std::string error;
    if (!ApplyDeviceMgrTimings(overrides, &timings, &error)) {
      Log("NIMBREL_OSTREL_TIMINGS refused, " + error, kError);
      return false;
    }
  }
  device_mgr_ = new DeviceMgr_impl(*this, *config_mgr_.in(), timings);
  CORBA::Object_var device = Publish("DEVICEMGR_SERVANT", "DeviceMgr", device_mgr_.in(),
                                     "Error activating DeviceMgr servant!");
  if (CORBA::is_nil(device)) return false;
  device_mgr_ref_ = Nim::DeviceMgr::_narrow(device);

  map_mgr_ = new MapMgr_impl();
  CORBA::Object_var map = Publish("MAPMGR_SERVANT", "MapMgr", map_mgr_.in(), "Error activating MapMgr servant!");
  if (CORBA::is_nil(map)) return false;

  scheduler_ = new GWScheduler_impl(device_mgr_ref_.in(), config_mgr_ref_.in(), *device_mgr_.in(), *config_mgr_.in());
  CORBA::Object_var scheduler = Publish("SCHDMGR_SERVANT", "SchedMgr", scheduler_.in(),
                                        "Error activating ScheduleMgr servant!");
  return !CORBA::is_nil(scheduler);
}

}  // namespace nim::admin
