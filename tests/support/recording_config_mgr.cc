/*
 * Plays the configuration manager for a test: operations arrive from the ORB, are recorded, and
 * get the answer or fault the test has set. Definitions and registrations are recorded before the
 * answer is worked out, so the records show what was asked, not what was accepted. Setters,
 * operations and getters share their state under lock_, and the getters hand out copies. Serve
 * puts the servant within reach of clients through the naming service.
 */
#include "support/recording_config_mgr.h"

#include "orb/naming.h"
#include "support/test_orb.h"

namespace nim::test {

CORBA::Boolean RecordingConfigMgr::_is_a(const char* id) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto now = std::chrono::steady_clock::now();
    // The first question starts the period and is refused itself when the period is above 0. With
    // 300 ms, questions at 0 and 299 ms raise and one at 300 ms is answered; with 0 none is
    // refused.
    if (!first_type_question_) first_type_question_ = now;
    if (now - *first_type_question_ < refuse_period_) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
  // The base class is called after the lock has been given up.
  return FakeConfigMgr::_is_a(id);
}

CORBA::Boolean RecordingConfigMgr::SetConfiguration(const char* name, Nim::DeviceClass configClass,
                                                    const Nim::SeqStr& lines) {
  std::lock_guard<std::mutex> hold(lock_);
  StoredConfiguration stored{name, configClass, {}};
  for (CORBA::ULong i = 0; i < lines.length(); ++i) stored.lines.emplace_back(lines[i].in());
  // Stored before the fault is raised, so a call that fails still shows in configurations().
  configurations_.push_back(std::move(stored));
  RaiseFault(set_configuration_fault_);
  return set_configuration_answer_;
}

CORBA::Boolean RecordingConfigMgr::DefineSE(const Nim::SEInfo& engine) {
  std::lock_guard<std::mutex> hold(lock_);
  engines_.push_back(engine);
  return define_se_answer_;
}

CORBA::Boolean RecordingConfigMgr::DefineDS(const Nim::DSInfo& dsm) {
  std::lock_guard<std::mutex> hold(lock_);
  defined_.push_back(dsm);
  // Both conditions must hold: after RefuseDefineDS("A"), "A" gets false and "B" the general
  // answer. Either way the request is already in defined_.
  return define_ds_answer_ && refused_define_ds_.count(dsm.dsmName.in()) == 0;
}

CORBA::Boolean RecordingConfigMgr::RegisterDSM(const Nim::DSInfo& dsm) {
  std::lock_guard<std::mutex> hold(lock_);
  registered_.push_back(dsm);
  return register_answer_ && refused_register_.count(dsm.dsmName.in()) == 0;
}

Nim::DSInfoSeq* RecordingConfigMgr::ListDefinedDS() {
  std::lock_guard<std::mutex> hold(lock_);
  RaiseFault(list_fault_);
  // The _var frees the sequence if copying an entry throws; _retn hands it to the caller. The
  // entries come from SetDefinedDS alone: what DefineDS recorded does not appear here.
  Nim::DSInfoSeq_var list = new Nim::DSInfoSeq;
  list->length(static_cast<CORBA::ULong>(defined_list_.size()));
  for (CORBA::ULong i = 0; i < list->length(); ++i) list[i] = defined_list_[i];
  return list._retn();
}

void RecordingConfigMgr::SetAnswers(bool setConfiguration, bool defineSE, bool defineDS, bool registerDSM) {
  std::lock_guard<std::mutex> hold(lock_);
  set_configuration_answer_ = setConfiguration;
  define_se_answer_ = defineSE;
  define_ds_answer_ = defineDS;
  register_answer_ = registerDSM;
}

void RecordingConfigMgr::RefuseDefineDS(const std::string& dsmName) {
  std::lock_guard<std::mutex> hold(lock_);
  // Refusals add up over calls, and SetAnswers does not clear them.
  refused_define_ds_.insert(dsmName);
}

void RecordingConfigMgr::RefuseRegisterDSM(const std::string& dsmName) {
  std::lock_guard<std::mutex> hold(lock_);
  refused_register_.insert(dsmName);
}

void RecordingConfigMgr::FailListDefinedDS(FakeFault fault) {
  std::lock_guard<std::mutex> hold(lock_);
  list_fault_ = fault;
}

void RecordingConfigMgr::FailSetConfiguration(FakeFault fault) {
  std::lock_guard<std::mutex> hold(lock_);
  set_configuration_fault_ = fault;
}

void RecordingConfigMgr::SetDefinedDS(std::vector<Nim::DSInfo> list) {
  std::lock_guard<std::mutex> hold(lock_);
  defined_list_ = std::move(list);
}

void RecordingConfigMgr::AnswerTypeQuestionsAfter(std::chrono::milliseconds period) {
  // The period runs from the first question ever asked, even one asked before this call. Set it
  // before a client narrows the reference, or part of it may have passed already.
  std::lock_guard<std::mutex> hold(lock_);
  refuse_period_ = period;
}

std::vector<RecordingConfigMgr::StoredConfiguration> RecordingConfigMgr::configurations() const {
  std::lock_guard<std::mutex> hold(lock_);
  return configurations_;
}

std::vector<Nim::SEInfo> RecordingConfigMgr::engines() const {
  std::lock_guard<std::mutex> hold(lock_);
  return engines_;
}

std::vector<Nim::DSInfo> RecordingConfigMgr::definedDS() const {
  std::lock_guard<std::mutex> hold(lock_);
  return defined_;
}

std::vector<Nim::DSInfo> RecordingConfigMgr::registered() const {
  std::lock_guard<std::mutex> hold(lock_);
  return registered_;
}

RecordingConfigMgr* RecordingConfigMgr::Serve(const std::string& namingCorbaloc, bool untyped) {
  // The caller gets a borrowed pointer, usable as long as the POA keeps the servant.
  auto* servant = new RecordingConfigMgr;
  PortableServer::POA_ptr poa = RootPoa();
  PortableServer::ObjectId_var id = poa->activate_object(servant);
  // The POA owns the servant from here.
  servant->_remove_ref();
  // Both references carry the same object id and reach the same servant. The untyped one names
  // only the base type, so a client cannot tell from the reference itself that it is a ConfigMgr.
  CORBA::Object_var ref = untyped ? poa->create_reference_with_id(id.in(), "IDL:omg.org/CORBA/Object:1.0")
                                  : poa->id_to_reference(id.in());
  CORBA::Object_var root = Resolve(namingCorbaloc);
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root);
  // Bound last, so that a client that finds the name meets an active servant.
  orb::BindName(context.in(), "ConfigMgr", ref.in());
  return servant;
}

}  // namespace nim::test
