#pragma once
// GWScheduler_impl: the scheduler's servant. The event store and the event
// runs are not built yet: until then it answers false or an empty list.

#include "admin/admin_idl.h"

namespace nim::admin {

class ConfigMgr_impl;
class DeviceMgr_impl;

class GWScheduler_impl : public POA_Nim::GWScheduler {
 public:
  GWScheduler_impl(Nim::DeviceMgr_ptr deviceMgr, Nim::ConfigMgr_ptr configMgr, DeviceMgr_impl& deviceServant,
                   ConfigMgr_impl& configServant);

  CORBA::Boolean addEvent(const Nim::GWEvent& scheduledEvent) override;
  CORBA::Boolean removeEvent(const Nim::GWEvent& scheduledEvent) override;
  Nim::GWEventSeq* listEvents() override;
  CORBA::Boolean runEvent(CORBA::Long eventID) override;

 private:
  Nim::DeviceMgr_var device_mgr_;
  Nim::ConfigMgr_var config_mgr_;
  DeviceMgr_impl& device_servant_;
  ConfigMgr_impl& config_servant_;
};

}  // namespace nim::admin
