/*
 * Runs scripted CORBA servants inside the test process and writes down the calls they receive as
 * text. A test reaches them through AgentWorld, which activates the two managers in the root POA,
 * creates a DSM with its state reporter on demand and binds it in the naming service. The device
 * manager's logged operations pass through Op, which logs, then raises a configured fault or gives
 * the configured answer; the configuration manager logs directly. Tests change settings while
 * calls may be arriving on ORB threads, so shared containers are guarded by mutexes and simple
 * switches are atomics.
 */
#include "agent_fakes.h"

#include <algorithm>
#include <thread>

#include "orb/naming.h"
#include "support/naming_service.h"
#include "support/test_orb.h"

namespace nim::tervak::test {
namespace {

// Two entries a and b give "[a,b]"; an empty sequence gives "[]", so it still shows up in the
// logged call.
std::string Join(const Nim::SeqStr& lines) {
  std::string text = "[";
  for (CORBA::ULong i = 0; i < lines.length(); ++i) {
    if (i > 0) text += ",";
    text += lines[i].in();
  }
  return text + "]";
}

// An exception thrown here leaves the servant method and reaches the caller as a CORBA system
// exception. kNothing returns normally, so it also serves to switch off a fault set earlier.
void RaiseFor(Raise raise) {
  switch (raise) {
    case Raise::kNothing:
      return;
    case Raise::kTransient:
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    case Raise::kTimeout:
      throw CORBA::TIMEOUT(0, CORBA::COMPLETED_NO);
    case Raise::kUnknown:
      throw CORBA::UNKNOWN(0, CORBA::COMPLETED_NO);
  }
}

}  // namespace

void CallLog::Add(const std::string& call) {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.push_back(call);
}

// Returns a copy taken under the lock, so a test can walk it while servants go on adding calls.
std::vector<std::string> CallLog::Calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

void CallLog::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.clear();
}

// Any filled field besides the name switches to the long form, even when the configuration id is
// empty: name A with only a host set gives "A{}", while A with configuration id cfgA gives
// "A{cfgA}".
std::string DescribeInfo(const Nim::DSInfo& info) {
  std::string name = info.dsmName.in();
  bool name_only = std::string(info.dsmType.typeName.in()).empty() && info.dsmType.protocol.length() == 0 &&
                   info.state == Nim::null && !info.attached && !info.autorun;
  for (const char* field : {info.host.in(), info.hostIP.in(), info.marker.in(), info.server.in(),
                            info.hostLocation.in(), info.configurationID.in(), info.deviceName.in(),
                            info.deviceLocation.in()}) {
    if (*field != '\0') name_only = false;
  }
  if (name_only) return name;
  return name + "{" + info.configurationID.in() + "}";
}

void RecordingDeviceMgr::Answer(const std::string& op, bool answer) {
  std::lock_guard<std::mutex> hold(lock_);
  answers_[op] = answer;
}

void RecordingDeviceMgr::Fail(const std::string& op, Raise raise) {
  std::lock_guard<std::mutex> hold(lock_);
  faults_[op] = raise;
}

// The call is logged before any fault is raised, so failed attempts appear in the log too. Faults
// take precedence over answers.
bool RecordingDeviceMgr::Op(const std::string& call) {
  log_->Add(call);
  // The operation name is the text before the first parenthesis: "StartDS(A{cfgA})" gives
  // "StartDS". Without a parenthesis, find returns npos and substr keeps the whole text, as for
  // "PollDevices".
  std::string op = call.substr(0, call.find('('));
  Raise raise = Raise::kNothing;
  bool answer = true;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (faults_.count(op) != 0) raise = faults_[op];
    // The count check matters: indexing a missing key would insert false and so replace the
    // default answer of true.
    if (answers_.count(op) != 0) answer = answers_[op];
  }
  RaiseFor(raise);
  return answer;
}

// A forgotten name is checked first and nothing takes it out of unknown_, so Forget outweighs a
// state given by Record, whichever came first.
Nim::DSMState RecordingDeviceMgr::getCurrentStateEx(const char* name) {
  std::lock_guard<std::mutex> hold(lock_);
  if (unknown_.count(name) != 0) return Nim::null;
  const auto found = recorded_.find(name);
  return found != recorded_.end() ? found->second : Nim::ready;
}

void RecordingDeviceMgr::Record(const std::string& name, Nim::DSMState state) {
  std::lock_guard<std::mutex> hold(lock_);
  recorded_[name] = state;
}

void RecordingDeviceMgr::Forget(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  unknown_.insert(name);
}

CORBA::Boolean RecordingDeviceMgr::AttachDS(const Nim::DSInfo& info, const Nim::SEInfo& engine) {
  return Op("AttachDS(" + DescribeInfo(info) + "," + engine.rtrName.in() + ")");
}
CORBA::Boolean RecordingDeviceMgr::DetachDS(const Nim::DSInfo& info, CORBA::Boolean queue) {
  return Op("DetachDS(" + DescribeInfo(info) + (queue ? ",true)" : ",false)"));
}
CORBA::Boolean RecordingDeviceMgr::StartSyncEngine(const Nim::SEInfo& engine) {
  return Op(std::string("StartSyncEngine(") + engine.rtrName.in() + "," + engine.configurationID.in() + ")");
}
CORBA::Boolean RecordingDeviceMgr::StopSyncEngine(const Nim::SEInfo& engine) {
  return Op(std::string("StopSyncEngine(") + engine.rtrName.in() + ")");
}
// The two flags are logged in parameter order, full before block:
// "Synchronize(A,[x,y],true,false)" is a full run that does not block.
CORBA::Boolean RecordingDeviceMgr::Synchronize(const Nim::DSInfo& info, const Nim::SeqStr& types,
                                               CORBA::Boolean full, CORBA::Boolean block) {
  return Op("Synchronize(" + DescribeInfo(info) + "," + Join(types) + (full ? ",true" : ",false") +
            (block ? ",true)" : ",false)"));
}
CORBA::Boolean RecordingDeviceMgr::InitializeSE(const Nim::SEInfo& engine, const Nim::SeqStr& lines) {
  return Op(std::string("InitializeSE(") + engine.rtrName.in() + "," + Join(lines) + ")");
}
CORBA::Boolean RecordingDeviceMgr::InitializeDS(const Nim::DSInfo& info, const Nim::SeqStr& lines) {
  return Op("InitializeDS(" + DescribeInfo(info) + "," + Join(lines) + ")");
}
CORBA::Boolean RecordingDeviceMgr::StartDS(const Nim::DSInfo& info) { return Op("StartDS(" + DescribeInfo(info) + ")"); }
CORBA::Boolean RecordingDeviceMgr::StopDS(const Nim::DSInfo& info) { return Op("StopDS(" + DescribeInfo(info) + ")"); }
CORBA::Boolean RecordingDeviceMgr::ResumeDS(const Nim::DSInfo& info) {
  return Op("ResumeDS(" + DescribeInfo(info) + ")");
}
CORBA::Boolean RecordingDeviceMgr::RunDS(const Nim::DSInfo& info) { return Op("RunDS(" + DescribeInfo(info) + ")"); }

// The answer from Op is dropped here, as in the other operations that don't return a Boolean, but
// a fault set by Fail still raises. The caller owns the returned sequence.
Nim::DSInfoSeq* RecordingDeviceMgr::PollDevices() {
  Op("PollDevices");
  return new Nim::DSInfoSeq;
}

Nim::SESeq* RecordingDeviceMgr::ListActiveSE() {
  Op("ListActiveSE");
  // The _var frees the sequence if filling it throws; _retn hands ownership to the caller.
  Nim::SESeq_var list = new Nim::SESeq;
  if (!activeSE.empty()) {
    list->length(1);
    list[0].rtrName = activeSE.c_str();
    list[0].configurationID = activeSEConfiguration.c_str();
    list[0].marker = list[0].server = list[0].host = list[0].hostIP = "";
  }
  // exchange makes this one-shot: one listing consumes the request and raises resetFlag. The list
  // is already built, so this answer still shows the engine from before the restart.
  if (restartAfterListing.exchange(false)) resetFlag = true;
  return list._retn();
}

Nim::SESeq* RecordingDeviceMgr::ListGoalSE() {
  Op("ListGoalSE");
  return new Nim::SESeq;
}

void RecordingDeviceMgr::List(const std::string& name, Nim::DSMState state) {
  // Unlist takes the same non-recursive mutex, so it has to run before the lock below. A name
  // listed again moves to the end.
  Unlist(name);
  std::lock_guard<std::mutex> hold(lock_);
  listed_.emplace_back(name, state);
}

void RecordingDeviceMgr::Unlist(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  listed_.erase(std::remove_if(listed_.begin(), listed_.end(), [&](const auto& entry) { return entry.first == name; }),
                listed_.end());
}

Nim::DSInfoSeq* RecordingDeviceMgr::PollDevicesLite() {
  Op("PollDevicesLite");
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The action is copied out and run without the lock, so it may itself call List, Unlist or
    // Record on this object without deadlocking.
    action = while_polling_;
  }
  if (action) action();
  // The goals are read only after the action has run, so what it changes already shows in this
  // answer.
  std::lock_guard<std::mutex> hold(lock_);
  auto* list = new Nim::DSInfoSeq;
  list->length(static_cast<CORBA::ULong>(listed_.size()));
  for (CORBA::ULong i = 0; i < list->length(); ++i) {
    (*list)[i].dsmName = listed_[i].first.c_str();
    (*list)[i].state = listed_[i].second;
  }
  return list;
}

void RecordingDeviceMgr::WhilePolling(std::function<void()> action) {
  std::lock_guard<std::mutex> hold(lock_);
  while_polling_ = std::move(action);
}

void RecordingDeviceMgr::setStateAgent(Nim::IStateAgent_ptr agent) {
  Op("setStateAgent");
  std::lock_guard<std::mutex> hold(lock_);
  // The argument still belongs to the caller, so the fake keeps its own duplicate; assigning to
  // the _var releases the reference held before.
  agent_ = Nim::IStateAgent::_duplicate(agent);
}

// The caller gets its own reference and must release it, so a later setStateAgent cannot
// invalidate it.
Nim::IStateAgent_ptr RecordingDeviceMgr::StateAgent() {
  std::lock_guard<std::mutex> hold(lock_);
  return Nim::IStateAgent::_duplicate(agent_.in());
}

CORBA::Boolean RecordingDeviceMgr::isResetFlag() {
  Op("isResetFlag");
  return resetFlag.load();
}

// Lowers the flag rather than raising it. The call is logged even when keepResetFlag leaves the
// flag up.
void RecordingDeviceMgr::setResetFlag() {
  Op("setResetFlag");
  if (!keepResetFlag) resetFlag = false;
}

char* RecordingDeviceMgr::getSEName() {
  Op("getSEName");
  return CORBA::string_dup(seName.c_str());
}

void RecordingConfigMgr::DefineDSM(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  dsms_.push_back(name);
}

void RecordingConfigMgr::DefineEngine(const std::string& name, const std::string& configurationID) {
  std::lock_guard<std::mutex> hold(lock_);
  engines_.emplace_back(name, configurationID);
}

void RecordingConfigMgr::SetLines(const std::string& configurationID, Nim::DeviceClass kind,
                                  std::vector<std::string> lines) {
  std::lock_guard<std::mutex> hold(lock_);
  // The kind is part of the key, so one id can hold separate lines for a DSM and an engine.
  // Setting the same pair again replaces its lines.
  lines_[{configurationID, static_cast<int>(kind)}] = std::move(lines);
}

Nim::DSInfoSeq* RecordingConfigMgr::ListDefinedDS() {
  log_->Add("ListDefinedDS");
  // Thrown after logging, so a test can count the failed attempts.
  if (failListings) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  std::lock_guard<std::mutex> hold(lock_);
  auto* list = new Nim::DSInfoSeq;
  list->length(static_cast<CORBA::ULong>(dsms_.size()));
  for (CORBA::ULong i = 0; i < list->length(); ++i) {
    Nim::DSInfo& info = (*list)[i];
    info.dsmName = dsms_[i].c_str();
    info.dsmType.typeName = "filedriver";
    info.state = Nim::null;
    info.host = "127.0.0.1";
    // Name A gets "cfgA". Assigning a const char* copies the text, so the temporary string may die
    // at the end of the statement.
    info.configurationID = ("cfg" + dsms_[i]).c_str();
    info.attached = false;
    info.autorun = true;
  }
  return list;
}

Nim::SeqStr* RecordingConfigMgr::GetConfigurationExp(const char* id, Nim::DeviceClass kind) {
  log_->Add(std::string("GetConfigurationExp(") + id + (kind == Nim::ds ? ",ds)" : ",se)"));
  std::lock_guard<std::mutex> hold(lock_);
  auto* lines = new Nim::SeqStr;
  auto found = lines_.find({id, static_cast<int>(kind)});
  // An id without lines gives an empty sequence, not an exception.
  if (found == lines_.end()) return lines;
  lines->length(static_cast<CORBA::ULong>(found->second.size()));
  for (CORBA::ULong i = 0; i < lines->length(); ++i) (*lines)[i] = found->second[i].c_str();
  return lines;
}

Nim::SESeq* RecordingConfigMgr::ListDefinedSE() {
  log_->Add("ListDefinedSE");
  if (failListings) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  std::lock_guard<std::mutex> hold(lock_);
  auto* list = new Nim::SESeq;
  list->length(static_cast<CORBA::ULong>(engines_.size()));
  for (CORBA::ULong i = 0; i < list->length(); ++i) {
    (*list)[i].rtrName = engines_[i].first.c_str();
    (*list)[i].configurationID = engines_[i].second.c_str();
  }
  return list;
}

Nim::DSMState FakeReporter::GetState() {
  ++behaviour_->stateCalls;
  // The state is read before the delay, so a change made while the call sleeps shows only in the
  // next call. The counter has already risen by then, so stateCalls includes calls still sleeping.
  auto state = static_cast<Nim::DSMState>(behaviour_->state.load());
  int delay = behaviour_->getStateDelayMs.load();
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return state;
}

Nim::StateReporter_ptr FakeDsm::GetReporter() {
  // Checked first, so a nil reporter wins when both switches are set.
  if (behaviour_->nilReporter) return Nim::StateReporter::_nil();
  if (behaviour_->refuseReporter) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  return Nim::StateReporter::_duplicate(reporter_.in());
}

namespace {

nim::test::NamingService& Names() {
  static nim::test::NamingService names;
  return names;
}

}  // namespace

CORBA::ORB_ptr AgentWorld::Orb() {
  // Initialised once per process, by whichever call comes first. Names() is evaluated for the
  // arguments, so the naming service exists before the ORB is given its address. The empty port
  // after the host leaves the choice of port open.
  static CORBA::ORB_ptr orb =
      nim::test::TestOrb({"-ORBInitRef", Names().InitRef(), "-ORBendPoint", "giop:tcp:127.0.0.1:"});
  return orb;
}

std::string AgentWorld::NamingCorbaloc() { return Names().Corbaloc(); }

// The caller owns the returned id; ids_ keeps a separate copy and servants_ the servant, for the
// destructor to deactivate and release.
PortableServer::ObjectId* AgentWorld::Activate(PortableServer::Servant servant) {
  PortableServer::ObjectId* id = nim::test::RootPoa()->activate_object(servant);
  ids_.emplace_back(new PortableServer::ObjectId(*id));
  servants_.push_back(servant);
  return id;
}

AgentWorld::AgentWorld() : device(new RecordingDeviceMgr(&calls)), config(new RecordingConfigMgr(&calls)) {
  Orb();
  PortableServer::POA_ptr poa = nim::test::RootPoa();
  PortableServer::ObjectId_var device_id = Activate(device);
  PortableServer::ObjectId_var config_id = Activate(config);
  CORBA::Object_var device_obj = poa->id_to_reference(device_id.in());
  CORBA::Object_var config_obj = poa->id_to_reference(config_id.in());
  device_ref_ = Nim::DeviceMgr::_narrow(device_obj);
  config_ref_ = Nim::ConfigMgr::_narrow(config_obj);
}

// Names go first, so that lookups stop finding the DSMs before their objects are deactivated. The
// final _remove_ref gives up the reference each servant has had since its creation.
AgentWorld::~AgentWorld() {
  for (const auto& dsm : dsms_) UnbindDsm(dsm.first);
  PortableServer::POA_ptr poa = nim::test::RootPoa();
  for (auto& id : ids_) poa->deactivate_object(id.in());
  // The POA lets each servant go once its last call has returned.
  for (PortableServer::Servant servant : servants_) servant->_remove_ref();
}

// The returned reference stays valid as long as this AgentWorld, because dsms_ shares ownership
// with both servants. A known name returns early without binding again, even after UnbindDsm.
DsmBehaviour& AgentWorld::Dsm(const std::string& name) {
  auto found = dsms_.find(name);
  if (found != dsms_.end()) return *found->second;
  auto behaviour = std::make_shared<DsmBehaviour>();
  PortableServer::POA_ptr poa = nim::test::RootPoa();
  // The reporter is activated first because FakeDsm takes its reference at construction.
  auto* reporter = new FakeReporter(behaviour);
  PortableServer::ObjectId_var reporter_id = Activate(reporter);
  CORBA::Object_var reporter_obj = poa->id_to_reference(reporter_id.in());
  Nim::StateReporter_var reporter_ref = Nim::StateReporter::_narrow(reporter_obj);
  auto* dsm = new FakeDsm(behaviour, reporter_ref.in());
  PortableServer::ObjectId_var dsm_id = Activate(dsm);
  CORBA::Object_var dsm_obj = poa->id_to_reference(dsm_id.in());
  CosNaming::NamingContext_var root = nim::orb::RootNamingContext(Orb());
  nim::orb::BindName(root, name, dsm_obj);
  dsms_[name] = behaviour;
  return *behaviour;
}

void AgentWorld::BindManagers() {
  CosNaming::NamingContext_var root = nim::orb::RootNamingContext(Orb());
  nim::orb::BindName(root, "DeviceMgr", device_ref_.in());
  nim::orb::BindName(root, "ConfigMgr", config_ref_.in());
}

// A name that is not bound is ignored, so the destructor can repeat an unbind the test already
// did. Other naming errors still reach the caller.
void AgentWorld::UnbindDsm(const std::string& name) {
  CosNaming::NamingContext_var root = nim::orb::RootNamingContext(Orb());
  try {
    root->unbind(nim::orb::NameOf(name));
  } catch (const CosNaming::NamingContext::NotFound&) {
  }
}

}  // namespace nim::tervak::test
