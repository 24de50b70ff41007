/*
 * Holds the device and configuration managers, both as object references and as servants, and
 * gives fixed answers that use neither them nor the arguments.
 */
#include "admin/scheduler_impl.h"

namespace nim::admin {

// Each _duplicate takes a reference of its own for the _var to release; the servants are plain C++
// references and must outlive this object.
GWScheduler_impl::GWScheduler_impl(Nim::DeviceMgr_ptr deviceMgr, Nim::ConfigMgr_ptr configMgr,
                                   DeviceMgr_impl& deviceServant, ConfigMgr_impl& configServant)
    : device_mgr_(Nim::DeviceMgr::_duplicate(deviceMgr)),
      config_mgr_(Nim::ConfigMgr::_duplicate(configMgr)),
      device_servant_(deviceServant),
      config_servant_(configServant) {}

CORBA::Boolean GWScheduler_impl::addEvent(const Nim::GWEvent&) { return false; }
CORBA::Boolean GWScheduler_impl::removeEvent(const Nim::GWEvent&) { return false; }
// The caller owns the returned sequence; CORBA's C++ mapping allows no null pointer here.
Nim::GWEventSeq* GWScheduler_impl::listEvents() { return new Nim::GWEventSeq; }
CORBA::Boolean GWScheduler_impl::runEvent(CORBA::Long) { return false; }

}  // namespace nim::admin
