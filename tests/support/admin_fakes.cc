/*
 * Answers CORBA calls in place of the administration service, with results and faults a test has
 * queued beforehand. A scripted device operation takes its next answer and is recorded under the
 * lock, then waits at the gate with the lock released, and only then raises its fault or returns
 * its value. Type questions draw on a separate queue of faults. AdminFakes activates the servants
 * in the root POA and binds references to them in the naming service, so the code under test finds
 * them by name. Script a call before it is made, since an answer is chosen on arrival.
 */
#include "support/admin_fakes.h"

#include "orb/naming.h"
#include "support/free_port.h"

namespace nim::test {

// kNone returns quietly, so callers can pass on whatever fault they took without testing it first.
void RaiseFault(FakeFault fault) {
  switch (fault) {
    case FakeFault::kNone:
      return;
    case FakeFault::kTransient:
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    case FakeFault::kCommFailure:
      throw CORBA::COMM_FAILURE(0, CORBA::COMPLETED_NO);
    case FakeFault::kNoPermission:
      throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
    case FakeFault::kTimeout:
      throw CORBA::TIMEOUT(0, CORBA::COMPLETED_NO);
  }
}

// Adds to the faults still waiting. Queueing kNone then kTransient lets the next type question
// through and fails the one after it.
void FakeTypeCheck::QueueIsAFaults(std::vector<FakeFault> faults) {
  std::lock_guard<std::mutex> hold(lock_);
  faults_.insert(faults_.end(), faults.begin(), faults.end());
}

// Takes one fault per question and raises it after the lock is released. The count goes up first,
// so questions that end in an exception are counted too.
void FakeTypeCheck::BeforeIsA() {
  ++is_a_calls_;
  FakeFault fault = FakeFault::kNone;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!faults_.empty()) {
      fault = faults_.front();
      faults_.pop_front();
    }
  }
  RaiseFault(fault);
}

CORBA::Boolean FakeDeviceMgr::_is_a(const char* id) {
  BeforeIsA();
  // The qualified call runs the generated type check; an unqualified one would come back to this
  // override without end.
  return POA_Nim::DeviceMgr::_is_a(id);
}

// Does not go through Answer(), so it is neither recorded nor scripted. The result depends only on
// whether a callback is registered.
CORBA::Boolean FakeDeviceMgr::StartSyncEngine(const Nim::SEInfo& engine) {
  // callback() gives a duplicate and releases the lock before the call out, so a callback that
  // calls back into this fake does not deadlock.
  Nim::ServiceCB_var cb = callback();
  if (CORBA::is_nil(cb)) return false;
  cb->SetSEState(engine.rtrName, true);
  return true;
}

// The call is counted before the fault is raised, so a test can count failed attempts. A fault
// leaves the callback registered earlier in place.
void FakeDeviceMgr::SetServiceCB(Nim::ServiceCB_ptr cb) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++set_calls_;
  }
  RaiseFault(setServiceCBFault);
  std::lock_guard<std::mutex> hold(lock_);
  // The argument belongs to the caller for the length of the call; the duplicate keeps a reference
  // that outlives it.
  callback_ = Nim::ServiceCB::_duplicate(cb);
}

void FakeDeviceMgr::ReleaseServiceCB() {
  std::lock_guard<std::mutex> hold(lock_);
  callback_ = Nim::ServiceCB::_nil();
}

int FakeDeviceMgr::setServiceCBCalls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return set_calls_;
}

Nim::ServiceCB_ptr FakeDeviceMgr::callback() {
  std::lock_guard<std::mutex> hold(lock_);
  return Nim::ServiceCB::_duplicate(callback_);
}

namespace {

DeviceCall CallOf(const char* operation, const Nim::DSInfo& info) {
  DeviceCall call;
  call.operation = operation;
  call.dsmName = info.dsmName.in();
  return call;
}

std::vector<std::string> LinesOf(const Nim::SeqStr& seq) {
  std::vector<std::string> lines;
  for (CORBA::ULong i = 0; i < seq.length(); ++i) lines.emplace_back(seq[i].in());
  return lines;
}

}  // namespace

// Appends to the operation's script. With {true} and {false, kTransient} queued, the first call
// returns true, the second raises TRANSIENT, and a third finds the script empty and returns false.
void FakeDeviceMgr::ScriptAnswers(const std::string& operation, std::vector<FakeAnswer> answers) {
  std::lock_guard<std::mutex> hold(lock_);
  auto& script = scripts_[operation];
  script.insert(script.end(), answers.begin(), answers.end());
}

std::vector<DeviceCall> FakeDeviceMgr::calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

std::vector<DeviceCall> FakeDeviceMgr::CallsOf(const std::string& operation) const {
  std::vector<DeviceCall> out;
  // calls() returns a copy, so moving entries out of it leaves the record itself untouched.
  for (DeviceCall& call : calls()) {
    if (call.operation == operation) out.push_back(std::move(call));
  }
  return out;
}

void FakeDeviceMgr::ClearCalls() {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.clear();
}

// Notifies all waiters, as several calls may be held at once; each checks held_ again when it
// wakes.
void CallGate::Hold(bool held) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = held;
  }
  released_.notify_all();
}

// Gives up waiting after 10 s and lets the call go on, so a gate left held delays a fake but
// cannot hang it.
void CallGate::Pass() {
  std::unique_lock<std::mutex> hold(lock_);
  released_.wait_for(hold, std::chrono::seconds(10), [this] { return !held_; });
}

// The common path of the scripted operations. A call beyond the end of its script gets the default
// answer, false without a fault.
CORBA::Boolean FakeDeviceMgr::Answer(DeviceCall call) {
  FakeAnswer answer;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto& script = scripts_[call.operation];
    if (!script.empty()) {
      answer = script.front();
      script.pop_front();
    }
    // Recorded before the gate, so a test can see that a call has arrived while its answer is
    // still held back. The move comes after the last use of call.operation.
    calls_.push_back(std::move(call));
  }
  // Waits outside the lock; otherwise calls() and ScriptAnswers() would block for as long as the
  // gate is held.
  gate.Pass();
  RaiseFault(answer.fault);
  return answer.value;
}

CORBA::Boolean FakeDeviceMgr::AttachDS(const Nim::DSInfo& info, const Nim::SEInfo& engine) {
  DeviceCall call = CallOf("AttachDS", info);
  call.rtrName = engine.rtrName.in();
  return Answer(std::move(call));
}

CORBA::Boolean FakeDeviceMgr::DetachDS(const Nim::DSInfo& info, CORBA::Boolean queue) {
  DeviceCall call = CallOf("DetachDS", info);
  call.flag = queue;
  return Answer(std::move(call));
}

CORBA::Boolean FakeDeviceMgr::Synchronize(const Nim::DSInfo& info, const Nim::SeqStr& types, CORBA::Boolean flag,
                                          CORBA::Boolean block) {
  DeviceCall call = CallOf("Synchronize", info);
  call.lines = LinesOf(types);
  call.flag = flag;
  call.block = block;
  return Answer(std::move(call));
}

CORBA::Boolean FakeDeviceMgr::InitializeDS(const Nim::DSInfo& info, const Nim::SeqStr& lines) {
  DeviceCall call = CallOf("InitializeDS", info);
  call.lines = LinesOf(lines);
  return Answer(std::move(call));
}

CORBA::Boolean FakeDeviceMgr::StopSyncEngine(const Nim::SEInfo& engine) {
  DeviceCall call;
  call.operation = "StopSyncEngine";
  call.rtrName = engine.rtrName.in();
  return Answer(std::move(call));
}

CORBA::Boolean FakeDeviceMgr::InitializeSE(const Nim::SEInfo& engine, const Nim::SeqStr& lines) {
  DeviceCall call;
  call.operation = "InitializeSE";
  call.rtrName = engine.rtrName.in();
  call.lines = LinesOf(lines);
  return Answer(std::move(call));
}

CORBA::Boolean FakeDeviceMgr::StartDS(const Nim::DSInfo& info) { return Answer(CallOf("StartDS", info)); }
CORBA::Boolean FakeDeviceMgr::StopDS(const Nim::DSInfo& info) { return Answer(CallOf("StopDS", info)); }
CORBA::Boolean FakeDeviceMgr::RunDS(const Nim::DSInfo& info) { return Answer(CallOf("RunDS", info)); }

Nim::SeqStr* FakeConfigMgr::GetConfigurationExp(const char* name, Nim::DeviceClass deviceClass) {
  // Passed before expLock is taken, so a test can still change the configurations while a call is
  // held; the call then answers with the changed ones.
  gate.Pass();
  std::lock_guard<std::mutex> hold(expLock);
  getConfigurationExpCalls.push_back(std::string(name) + "/" + std::to_string(static_cast<int>(deviceClass)));
  // Raised after the request is noted but before the sequence is allocated, so a faulted call is
  // still recorded and leaks nothing.
  RaiseFault(getConfigurationExpFault);
  auto* seq = new Nim::SeqStr;
  auto it = expandedConfigurations.find(name);
  // An unknown name yields an empty sequence rather than null, which a CORBA operation may not
  // return. The caller owns the result.
  if (it == expandedConfigurations.end()) return seq;
  seq->length(static_cast<CORBA::ULong>(it->second.size()));
  for (CORBA::ULong i = 0; i < it->second.size(); ++i) (*seq)[i] = it->second[i].c_str();
  return seq;
}

CORBA::Boolean FakeConfigMgr::_is_a(const char* id) {
  BeforeIsA();
  return POA_Nim::ConfigMgr::_is_a(id);
}
CORBA::Boolean FakeMapMgr::_is_a(const char* id) {
  BeforeIsA();
  return POA_Nim::MapMgr::_is_a(id);
}
CORBA::Boolean FakeScheduler::_is_a(const char* id) {
  BeforeIsA();
  return POA_Nim::GWScheduler::_is_a(id);
}
CORBA::Boolean FakeSecurityMgr::_is_a(const char* id) {
  BeforeIsA();
  return POA_Nim::SecurityMgr::_is_a(id);
}

// Replaces the rights in the caller's profile and accepts the login without looking at its other
// fields.
CORBA::Boolean FakeSecurityMgr::login(Nim::UserProfile& profile) {
  profile.rights.length(static_cast<CORBA::ULong>(rights.size()));
  for (CORBA::ULong i = 0; i < rights.size(); ++i) profile.rights[i] = rights[i].c_str();
  return true;
}

AdminFakes::AdminFakes(CORBA::ORB_ptr orb)
    : deviceMgr(new FakeDeviceMgr),
      configMgr(new FakeConfigMgr),
      mapMgr(new FakeMapMgr),
      scheduler(new FakeScheduler),
      securityMgr(new FakeSecurityMgr),
      orb_(CORBA::ORB::_duplicate(orb)) {
  CORBA::Object_var obj = orb_->resolve_initial_references("RootPOA");
  poa_ = PortableServer::POA::_narrow(obj);
  PortableServer::POAManager_var manager = poa_->the_POAManager();
  // A POA manager starts out holding requests; until it is activated, calls to the fakes would
  // wait unanswered.
  manager->activate();
  for (PortableServer::Servant servant : {static_cast<PortableServer::Servant>(deviceMgr),
                                          static_cast<PortableServer::Servant>(configMgr),
                                          static_cast<PortableServer::Servant>(mapMgr),
                                          static_cast<PortableServer::Servant>(scheduler),
                                          static_cast<PortableServer::Servant>(securityMgr)}) {
    // Activation takes a reference of its own, so dropping the one from new below leaves the POA
    // as the owner. The public pointers do not keep the fakes alive.
    ids_.emplace_back(poa_->activate_object(servant));
    // The POA owns the fakes from here; destroying the ORB frees them.
    servant->_remove_ref();
  }
}

AdminFakes::~AdminFakes() {
  try {
    for (auto& id : ids_) poa_->deactivate_object(id.in());
  } catch (const CORBA::Exception&) {
    // The ORB has been destroyed, and the fakes with it.
  }
}

// Maps the names used in the naming service to the servants. An unknown name raises BAD_PARAM in
// the calling test before anything is bound.
PortableServer::Servant AdminFakes::ServantOf(const std::string& name) {
  if (name == "DeviceMgr") return deviceMgr;
  if (name == "ConfigMgr") return configMgr;
  if (name == "MapMgr") return mapMgr;
  if (name == "SchedMgr") return scheduler;
  if (name == "SecurityMgr") return securityMgr;
  throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
}

// The caller owns the reference returned. The servant is already active, so servant_to_id finds
// its existing id.
CORBA::Object_ptr AdminFakes::Reference(const std::string& name, bool untyped) {
  PortableServer::ObjectId_var id = poa_->servant_to_id(ServantOf(name));
  if (!untyped) return poa_->id_to_reference(id.in());
  // Same object id, but the generic type: a client narrowing this reference cannot tell the
  // interface from it and has to ask the object, which is where the queued type faults take
  // effect.
  return poa_->create_reference_with_id(id.in(), "IDL:omg.org/CORBA/Object:1.0");
}

void AdminFakes::Bind(const std::string& name, bool untyped) {
  CORBA::Object_var ref = Reference(name, untyped);
  CosNaming::NamingContext_var root = nim::orb::RootNamingContext(orb_);
  nim::orb::BindName(root, name, ref);
}

void AdminFakes::BindAll(bool untyped) {
  for (const char* name : {"DeviceMgr", "ConfigMgr", "MapMgr", "SchedMgr", "SecurityMgr"}) Bind(name, untyped);
}

// Building the reference contacts nobody, so binding succeeds and the failure appears only when a
// client uses what it resolved.
void AdminFakes::BindDead(const std::string& name) {
  CORBA::Object_var ref =
      orb_->string_to_object(("corbaloc::127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/" + name).c_str());
  CosNaming::NamingContext_var root = nim::orb::RootNamingContext(orb_);
  nim::orb::BindName(root, name, ref);
}

void AdminFakes::Unbind(const std::string& name) {
  CosNaming::NamingContext_var root = nim::orb::RootNamingContext(orb_);
  try {
    root->unbind(nim::orb::NameOf(name));
  } catch (const CosNaming::NamingContext::NotFound&) {
  }
}

}  // namespace nim::test
