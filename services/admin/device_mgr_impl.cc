/*
 * Answers the device manager's CORBA operations with fixed results and touches no device or
 * engine. Arguments are ignored, so the answers do not depend on what a caller names. The reset
 * flag is the one piece of state that changes: isResetFlag reads it and setResetFlag lowers it.
 */
#include "admin/device_mgr_impl.h"

namespace nim::admin {

DeviceMgr_impl::DeviceMgr_impl(VODudServer& server, ConfigMgr_impl& config) : server_(server), config_(config) {}

CORBA::Boolean DeviceMgr_impl::AttachDS(const Nim::DSInfo&, const Nim::SEInfo&) { return false; }
CORBA::Boolean DeviceMgr_impl::DetachDS(const Nim::DSInfo&, CORBA::Boolean) { return false; }
// The CORBA C++ mapping passes ownership of a returned sequence to the caller and does not allow a
// null pointer, so an empty list is still a new object.
Nim::DSInfoSeq* DeviceMgr_impl::ListActiveDS() { return new Nim::DSInfoSeq; }
CORBA::Boolean DeviceMgr_impl::StartSyncEngine(const Nim::SEInfo&) { return false; }
CORBA::Boolean DeviceMgr_impl::StopSyncEngine(const Nim::SEInfo&) { return false; }
CORBA::Boolean DeviceMgr_impl::Synchronize(const Nim::DSInfo&, const Nim::SeqStr&, CORBA::Boolean, CORBA::Boolean) {
  return false;
}
Nim::SESeq* DeviceMgr_impl::ListActiveSE() { return new Nim::SESeq; }
CORBA::Boolean DeviceMgr_impl::InitializeSE(const Nim::SEInfo&, const Nim::SeqStr&) { return false; }
CORBA::Boolean DeviceMgr_impl::InitializeDS(const Nim::DSInfo&, const Nim::SeqStr&) { return false; }
CORBA::Boolean DeviceMgr_impl::StartDS(const Nim::DSInfo&) { return false; }
CORBA::Boolean DeviceMgr_impl::StartInitDS(const Nim::DSInfo&) { return false; }
CORBA::Boolean DeviceMgr_impl::StopDS(const Nim::DSInfo&) { return false; }
CORBA::Boolean DeviceMgr_impl::PauseSE(const Nim::SEInfo&) { return false; }
CORBA::Boolean DeviceMgr_impl::ResumeSE(const Nim::SEInfo&) { return false; }
CORBA::Boolean DeviceMgr_impl::PauseDS(const Nim::DSInfo&) { return false; }
CORBA::Boolean DeviceMgr_impl::ResumeDS(const Nim::DSInfo&) { return false; }
CORBA::Boolean DeviceMgr_impl::RunDS(const Nim::DSInfo&) { return false; }
// The reference is neither duplicated nor stored, so ReleaseServiceCB has nothing to release.
void DeviceMgr_impl::SetServiceCB(Nim::ServiceCB_ptr) {}
void DeviceMgr_impl::ReleaseServiceCB() {}
Nim::DSInfoSeq* DeviceMgr_impl::PollDevices() { return new Nim::DSInfoSeq; }
Nim::DSInfoSeq* DeviceMgr_impl::PollDevicesLite() { return new Nim::DSInfoSeq; }
// This is a DSMState value, not a null pointer.
Nim::DSMState DeviceMgr_impl::getCurrentStateEx(const char*) { return Nim::null; }
// The caller frees the result with CORBA::string_free, so even an empty name must come from
// string_dup, not from a literal.
char* DeviceMgr_impl::getSEName() { return CORBA::string_dup(""); }
void DeviceMgr_impl::msg(CORBA::Long, const char*) {}
void DeviceMgr_impl::setStateAgent(Nim::IStateAgent_ptr) {}
CORBA::Boolean DeviceMgr_impl::isResetFlag() { return reset_flag_; }
// Lowers the flag despite its name; nothing in this class raises it again.
void DeviceMgr_impl::setResetFlag() { reset_flag_ = false; }

}  // namespace nim::admin
