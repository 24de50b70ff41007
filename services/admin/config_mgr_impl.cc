/*
 * Answers every configuration operation with a fixed result, without looking at its arguments:
 * false from the Boolean ones, a new empty sequence from the ones that return a list, and a plain
 * return from the void ones. No call changes any state, so their order and the calling thread make
 * no difference.
 */
#include "admin/config_mgr_impl.h"

namespace nim::admin {

// Only the reference is kept and nothing is read from the server here, so the server must outlive
// this servant.
ConfigMgr_impl::ConfigMgr_impl(VODudServer& server) : server_(server) {}

CORBA::Boolean ConfigMgr_impl::DefineDS(const Nim::DSInfo&) { return false; }
CORBA::Boolean ConfigMgr_impl::DeleteDS(const Nim::DSInfo&) { return false; }
// The CORBA C++ mapping does not allow a null pointer as a returned sequence, so even an empty
// answer is allocated with new, and the caller takes ownership of it.
Nim::DSInfoSeq* ConfigMgr_impl::ListDefinedDS() { return new Nim::DSInfoSeq; }
CORBA::Boolean ConfigMgr_impl::DefineDSType(const Nim::DSType&) { return false; }
CORBA::Boolean ConfigMgr_impl::DeleteDSType(const Nim::DSType&) { return false; }
Nim::DSTypeSeq* ConfigMgr_impl::ListDSTypes() { return new Nim::DSTypeSeq; }
Nim::SeqStr* ConfigMgr_impl::GetConfiguration(const char*, Nim::DeviceClass) { return new Nim::SeqStr; }
Nim::SeqStr* ConfigMgr_impl::GetConfigurationExp(const char*, Nim::DeviceClass) { return new Nim::SeqStr; }
CORBA::Boolean ConfigMgr_impl::SetConfiguration(const char*, Nim::DeviceClass, const Nim::SeqStr&) { return false; }
CORBA::Boolean ConfigMgr_impl::DeleteConfiguration(const char*, Nim::DeviceClass) { return false; }
Nim::SeqStr* ConfigMgr_impl::ListConfigurations(Nim::DeviceClass) { return new Nim::SeqStr; }
CORBA::Boolean ConfigMgr_impl::DefineSE(const Nim::SEInfo&) { return false; }
CORBA::Boolean ConfigMgr_impl::DeleteSE(const Nim::SEInfo&) { return false; }
Nim::SESeq* ConfigMgr_impl::ListDefinedSE() { return new Nim::SESeq; }
Nim::RefDatSeq* ConfigMgr_impl::GetAllRefData() { return new Nim::RefDatSeq; }
CORBA::Boolean ConfigMgr_impl::SetRefData(const Nim::RefDatSeq&) { return false; }
CORBA::Boolean ConfigMgr_impl::DeleteRefData(const Nim::RefDat&) { return false; }
Nim::SeqStr* ConfigMgr_impl::GetGWMessages() { return new Nim::SeqStr; }
CORBA::Boolean ConfigMgr_impl::ClearGWMsgLog() { return false; }
Nim::MailTargetSeq* ConfigMgr_impl::ListMailTargets() { return new Nim::MailTargetSeq; }
void ConfigMgr_impl::SetMailTargets(const Nim::MailTargetSeq&) {}
void ConfigMgr_impl::SaveMailTarget(const Nim::MailTarget&) {}
void ConfigMgr_impl::RemoveMailTarget(const Nim::MailTarget&) {}
CORBA::Boolean ConfigMgr_impl::RegisterDSM(const Nim::DSInfo&) { return false; }
CORBA::Boolean ConfigMgr_impl::UnRegisterDSM(const Nim::DSInfo&) { return false; }

}  // namespace nim::admin
