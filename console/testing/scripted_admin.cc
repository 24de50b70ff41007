/*
 * Plays the device and configuration managers for view tests. List calls copy the test's vectors
 * into new CORBA sequences, after giving a scripted fault its chance to be raised. The six
 * definition calls all go through ScriptedConfigMgr::Answer, which picks the next scripted answer,
 * records the call and only then raises the fault or returns the value. ServedAdmin activates both
 * managers in the test POA and hands out object references to them, so the view calls them as it
 * would call CORBA services.
 */
#include "scripted_admin.h"

#include "support/test_orb.h"

namespace nim::varnel::testing {
namespace {

// The caller owns the returned sequence, as with any CORBA sequence result. The length is set
// before the loop because indexing does not grow a sequence.
Nim::DSInfoSeq* StatesOf(const std::vector<std::pair<std::string, int32_t>>& states) {
  auto* seq = new Nim::DSInfoSeq;
  seq->length(static_cast<CORBA::ULong>(states.size()));
  for (CORBA::ULong i = 0; i < states.size(); ++i) (*seq)[i] = MakeDSM(states[i].first, states[i].second);
  return seq;
}

}  // namespace

Nim::SEInfo MakeSE(const std::string& name, const std::string& host, const std::string& config) {
  Nim::SEInfo info;
  info.rtrName = name.c_str();
  info.host = host.c_str();
  info.configurationID = config.c_str();
  return info;
}

Nim::DSInfo MakeDSM(const std::string& name, int32_t state, const std::string& type, const std::string& config,
                    const std::string& comment) {
  Nim::DSInfo info;
  // Assigning a const char* to a CORBA string member copies the text, so the record does not
  // depend on the arguments.
  info.dsmName = name.c_str();
  info.dsmType.typeName = type.c_str();
  info.configurationID = config.c_str();
  info.deviceName = comment.c_str();
  info.state = static_cast<Nim::DSMState>(state);
  info.attached = false;
  info.autorun = false;
  return info;
}

Nim::SESeq* ScriptedDeviceMgr::ListActiveSE() {
  std::lock_guard<std::mutex> hold(lock);
  // Comes before the allocation: a fault thrown here leaves no sequence to free, and the guard
  // gives the lock back.
  nim::test::RaiseFault(listActiveSEFault);
  auto* seq = new Nim::SESeq;
  seq->length(static_cast<CORBA::ULong>(activeSE.size()));
  for (CORBA::ULong i = 0; i < activeSE.size(); ++i) (*seq)[i] = MakeSE(activeSE[i]);
  return seq;
}

Nim::DSInfoSeq* ScriptedDeviceMgr::ListActiveDS() {
  // Passed before the lock is taken, so time spent in the gate does not keep the test from
  // changing its scripts.
  gate.Pass();
  std::lock_guard<std::mutex> hold(lock);
  nim::test::RaiseFault(listActiveDSFault);
  return StatesOf(activeDS);
}

Nim::DSInfoSeq* ScriptedDeviceMgr::PollDevices() {
  gate.Pass();
  std::lock_guard<std::mutex> hold(lock);
  // Counted ahead of the fault, so a poll that fails is counted too.
  ++pollCalls;
  nim::test::RaiseFault(pollFault);
  return StatesOf(polled);
}

CORBA::Boolean ScriptedDeviceMgr::AttachDS(const Nim::DSInfo& info, const Nim::SEInfo& engine) {
  // Runs before the lock is taken; a false answer or an exception leaves `polled` untouched.
  const CORBA::Boolean attached = FakeDeviceMgr::AttachDS(info, engine);
  if (!attached) return attached;
  std::lock_guard<std::mutex> hold(lock);
  for (auto& [name, state] : polled) {
    if (name != info.dsmName.in()) continue;
    // A paused DSM stays paused, for example, while a state outside these four becomes ready.
    const bool working = state == Nim::running || state == Nim::paused || state == Nim::synchronizing ||
                         state == Nim::busy;
    if (!working) state = Nim::ready;
  }
  return attached;
}

Nim::SESeq* ScriptedConfigMgr::ListDefinedSE() {
  std::lock_guard<std::mutex> hold(lock);
  nim::test::RaiseFault(listDefinedSEFault);
  auto* seq = new Nim::SESeq;
  seq->length(static_cast<CORBA::ULong>(definedSE.size()));
  for (CORBA::ULong i = 0; i < definedSE.size(); ++i) (*seq)[i] = definedSE[i];
  return seq;
}

Nim::DSInfoSeq* ScriptedConfigMgr::ListDefinedDS() {
  std::lock_guard<std::mutex> hold(lock);
  nim::test::RaiseFault(listDefinedDSFault);
  auto* seq = new Nim::DSInfoSeq;
  seq->length(static_cast<CORBA::ULong>(definedDS.size()));
  for (CORBA::ULong i = 0; i < definedDS.size(); ++i) (*seq)[i] = definedDS[i];
  return seq;
}

CORBA::Boolean ScriptedDeviceMgr::StartSyncEngine(const Nim::SEInfo& engine) {
  nim::test::DeviceCall call;
  call.operation = "StartSyncEngine";
  call.rtrName = engine.rtrName.in();
  return Answer(std::move(call));
}

Nim::SeqStr* ScriptedConfigMgr::ListConfigurations(Nim::DeviceClass deviceClass) {
  std::lock_guard<std::mutex> hold(lock);
  nim::test::RaiseFault(listConfigurationsFault);
  // A class without an entry gets an empty one here, so the answer is an empty sequence, not an
  // error.
  const std::vector<std::string>& names = configurations[static_cast<int>(deviceClass)];
  auto* seq = new Nim::SeqStr;
  seq->length(static_cast<CORBA::ULong>(names.size()));
  for (CORBA::ULong i = 0; i < names.size(); ++i) (*seq)[i] = names[i].c_str();
  return seq;
}

void ScriptedConfigMgr::ScriptAnswers(const std::string& operation, std::vector<nim::test::FakeAnswer> answers) {
  std::lock_guard<std::mutex> hold(lock);
  auto& script = scripts_[operation];
  // Appends, so a second call for the same operation extends its script instead of replacing it.
  script.insert(script.end(), answers.begin(), answers.end());
}

std::vector<ConfigCall> ScriptedConfigMgr::CallsOf(const std::string& operation) {
  std::lock_guard<std::mutex> hold(lock);
  std::vector<ConfigCall> out;
  for (const ConfigCall& call : calls_)
    if (call.operation == operation) out.push_back(call);
  return out;
}

std::vector<std::string> ScriptedConfigMgr::Operations() {
  std::lock_guard<std::mutex> hold(lock);
  std::vector<std::string> out;
  for (const ConfigCall& call : calls_) out.push_back(call.operation);
  return out;
}

// Choosing the answer and recording the call happen under one lock, so concurrent calls each take
// a different scripted answer. The call is recorded before the fault is raised, so CallsOf and
// Operations also show calls that failed.
CORBA::Boolean ScriptedConfigMgr::Answer(ConfigCall call) {
  nim::test::FakeAnswer answer;
  {
    std::lock_guard<std::mutex> hold(lock);
    auto& script = scripts_[call.operation];
    if (!script.empty()) {
      answer = script.front();
      script.pop_front();
    }
    // The move comes last because the script lookup above still reads call.operation.
    calls_.push_back(std::move(call));
  }
  nim::test::RaiseFault(answer.fault);
  return answer.value;
}

namespace {

ConfigCall EngineCall(const char* operation, const Nim::SEInfo& engine) {
  ConfigCall call;
  call.operation = operation;
  call.engine = engine;
  return call;
}

ConfigCall DSMCall(const char* operation, const Nim::DSInfo& info) {
  ConfigCall call;
  call.operation = operation;
  call.dsm = info;
  return call;
}

}  // namespace

CORBA::Boolean ScriptedConfigMgr::DefineSE(const Nim::SEInfo& e) { return Answer(EngineCall("DefineSE", e)); }
CORBA::Boolean ScriptedConfigMgr::DeleteSE(const Nim::SEInfo& e) { return Answer(EngineCall("DeleteSE", e)); }
CORBA::Boolean ScriptedConfigMgr::DefineDS(const Nim::DSInfo& d) { return Answer(DSMCall("DefineDS", d)); }
CORBA::Boolean ScriptedConfigMgr::DeleteDS(const Nim::DSInfo& d) { return Answer(DSMCall("DeleteDS", d)); }
CORBA::Boolean ScriptedConfigMgr::RegisterDSM(const Nim::DSInfo& d) { return Answer(DSMCall("RegisterDSM", d)); }
CORBA::Boolean ScriptedConfigMgr::UnRegisterDSM(const Nim::DSInfo& d) {
  return Answer(DSMCall("UnRegisterDSM", d));
}

// Each new servant starts with one reference, held by this object; activation adds the POA's own.
// That keeps `device` and `config` usable by the test until the destructor.
ServedAdmin::ServedAdmin() : device(new ScriptedDeviceMgr), config(new ScriptedConfigMgr) {
  PortableServer::POA_ptr poa = nim::test::RootPoa();
  deviceId_ = poa->activate_object(device);
  configId_ = poa->activate_object(config);
  CORBA::Object_var d = poa->id_to_reference(deviceId_.in());
  CORBA::Object_var c = poa->id_to_reference(configId_.in());
  deviceRef = Nim::DeviceMgr::_narrow(d);
  configRef = Nim::ConfigMgr::_narrow(c);
}

ServedAdmin::~ServedAdmin() {
  PortableServer::POA_ptr poa = nim::test::RootPoa();
  poa->deactivate_object(deviceId_.in());
  poa->deactivate_object(configId_.in());
  // Drops the constructor's reference. The POA releases its own once the deactivation is complete.
  device->_remove_ref();
  config->_remove_ref();
}

// The functions capture `this` and return borrowed references, so this object must outlive the
// services and callers must not release what they get.
ViewServices ServedAdmin::Services() {
  return {[this] { return deviceRef.in(); }, [this] { return configRef.in(); }};
}

}  // namespace nim::varnel::testing
