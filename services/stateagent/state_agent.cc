#include "state_agent.h"

#include <activator.hh>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "configtext/timing_overrides.h"
#include "orb/call_timeout.h"
#include "orb/orb_args.h"
#include "orb/request_mark.h"
#include "server/listen_endpoint.h"
#include "server_activation.h"
#include "state_agent_servant.h"
#include "tervak.h"

namespace nim::tervak {
namespace {

constexpr const char* kTimingsVariable = "NIMBREL_TERVAK_TIMINGS";

// The process: its ORB, the references of the administration service's
// managers (nil while unbound), the agent and its IStateAgent object. Only
// the main thread touches it.
class StateAgentProcess {
 public:
  explicit StateAgentProcess(const StateAgentTimings& timings) : timings_(timings) {}

  [[noreturn]] void Run(int argc, char** argv);

 private:
  [[noreturn]] void Fatal(const std::string& text);
  void Sleep(std::chrono::milliseconds pause);
  void InitOrb(int argc, char** argv);
  CORBA::Object_ptr InitialReference(const char* name);
  void ActivateServers();
  // Activates the server; prints the activator's reason and answers false
  // when that failed.
  bool Activate(const std::string& name);
  void BindDeviceMgr();
  void BindManagers();
  void CreateAgent();
  // Registers the agent's object with the administration service; false
  // when the call failed.
  bool Register();
  void Scan();
  // Whether the service says it was restarted since the last check; a
  // restart makes the scan a recovery pass and registers the agent again.
  bool CheckReset();
  void ScanSyncEngine();
  // False when the service gave no list at all: the scan starts over.
  bool ScanDSMs();
  template <typename Manager>
  bool Rebind(typename Manager::_var_type& ref, const char* name,
              void (TERVAK::*hand)(typename Manager::_ptr_type), const char* refreshed, const char* failed);
  void RebindManagers();

  const StateAgentTimings timings_;
  CORBA::ORB_var orb_;
  Nim::DeviceMgr_var deviceMgr_;
  Nim::ConfigMgr_var configMgr_;
  std::unique_ptr<ActivatorEngineWatch> watch_;
  std::unique_ptr<TERVAK> agent_;
  Nim::IStateAgent_var self_;
  long interval_ = 0;
  int failedNarrowCount_ = 0;
  // Set by the administration service's reset flag: a restarted service
  // knows no state agent until it is registered again.
  bool registrationDue_ = false;
};

void StateAgentProcess::Fatal(const std::string& text) {
  PrintLine(text);
  if (agent_) agent_->log().Flush();
  std::fflush(nullptr);
  // No clean-up: the ORB's threads may still be serving.
  std::_Exit(1);
}

void StateAgentProcess::Sleep(std::chrono::milliseconds pause) {
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
}

void StateAgentProcess::InitOrb(int argc, char** argv) {
  // The agent's own object is served too: it listens where the servers do.
  std::string listen_host, listen_error;
  if (!nim::server::ReadListenHost(nim::server::ListenSettingsPath(), &listen_host, &listen_error)) {
    Fatal(listen_error);
  }
  std::vector<std::string> given;
  for (int i = 0; i < argc; ++i) given.emplace_back(argv[i] != nullptr ? argv[i] : "");
  try {
    nim::orb::OrbArgs args(nim::server::WithListenHost(given, listen_host));
    orb_ = CORBA::ORB_init(args.argc(), args.argv());
    // The administration service tells the agent's own DSM commands from
    // an operator's by this mark: only an operator's set a goal.
    nim::orb::MarkOutgoingRequests(true);
  } catch (const CORBA::Exception& ex) {
    Fatal(std::string("Failed to initialize the ORB: ") + ex._name());
  }
}

bool StateAgentProcess::Activate(const std::string& name) {
  std::string reason;
  if (ActivateServer(orb_, name, &reason)) return true;
  if (!reason.empty()) PrintLine("\t" + reason);
  return false;
}

// Nil when the ORB has no such reference; without one given on the command
// line the ORB may look for a default and fail in other ways than
// InvalidName.
CORBA::Object_ptr StateAgentProcess::InitialReference(const char* name) {
  try {
    return orb_->resolve_initial_references(name);
  } catch (const CORBA::Exception&) {
    return CORBA::Object::_nil();
  }
}

void StateAgentProcess::ActivateServers() {
  try {
    CORBA::Object_var imr = InitialReference("ImplRepoService");
    if (CORBA::is_nil(imr)) Fatal("Error locating IMR! Exiting...");
    CORBA::Object_var names = InitialReference("NameService");
    if (CORBA::is_nil(names)) Fatal("Error locating Name Service! Exiting...");
    // Narrowing asks both whether they are what they claim, so a
    // repository or naming service that is down is found here.
    NimActivator::Administration_var activator = NimActivator::Administration::_narrow(imr);
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(names);
    if (CORBA::is_nil(activator) || CORBA::is_nil(context)) throw CORBA::INV_OBJREF();

    if (!Activate("VODUD")) {
      PrintLine("Failed to start the VODUD, Try Again");
      Sleep(timings_.vodudRetry);
      if (!Activate("VODUD")) PrintLine("Failed to start the VODUD");
    }
    if (!Activate("MONITOR_POA")) PrintLine("Failed to start the MONITOR_POA.");
    if (!Activate(kSyncEngineServer)) PrintLine("Failed to start the ZURA_POA.");
  } catch (...) {
    Fatal(
        "Failed to verify IR / NS are alive for VODUD, MONITOR_POA & ZURA_POA activation. Make sure "
        "TAO_Implementation_Repository and TAO_Naming_Service are running");
  }
}

void StateAgentProcess::BindDeviceMgr() {
  CORBA::Object_var obj = ResolveName("DeviceMgr", orb_);
  if (CORBA::is_nil(obj)) {
    PrintLine("Failed to bind to the Device Manager.");
    deviceMgr_ = Nim::DeviceMgr::_nil();
    return;
  }
  try {
    deviceMgr_ = Nim::DeviceMgr::_narrow(obj);
  } catch (const CORBA::SystemException&) {
    PrintLine("Failed DM connect count: " + std::to_string(++failedNarrowCount_));
    deviceMgr_ = Nim::DeviceMgr::_nil();
  } catch (...) {
    deviceMgr_ = Nim::DeviceMgr::_nil();
  }
}

void StateAgentProcess::BindManagers() {
  BindDeviceMgr();
  const std::chrono::milliseconds pauses[] = {timings_.bindPause, timings_.bindPause, timings_.bindLastPause};
  for (auto pause : pauses) {
    if (!CORBA::is_nil(deviceMgr_)) break;
    Sleep(pause);
    BindDeviceMgr();
  }
  if (CORBA::is_nil(deviceMgr_)) Fatal("Critical init failure...exiting.");

  CORBA::Object_var config = ResolveName("ConfigMgr", orb_);
  if (CORBA::is_nil(config)) Fatal("Failed to bind to the Config Manager - exiting.");
  try {
    configMgr_ = Nim::ConfigMgr::_narrow(config);
  } catch (...) {
    configMgr_ = Nim::ConfigMgr::_nil();
  }
  if (CORBA::is_nil(deviceMgr_) || CORBA::is_nil(configMgr_)) {
    Fatal("Failed to resolve object pointers to interfaces - exiting.");
  }
  PrintLine("Services accessed successfully.");
}

void StateAgentProcess::CreateAgent() {
  PortableServer::POA_var sapoa;
  try {
    CORBA::Object_var obj = orb_->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = root->the_POAManager();
    CORBA::PolicyList policies;
    policies.length(1);
    policies[0] = root->create_thread_policy(PortableServer::SINGLE_THREAD_MODEL);
    sapoa = root->create_POA("sapoa", manager, policies);
    policies[0]->destroy();
    manager->activate();
  } catch (const CORBA::Exception& ex) {
    Fatal(std::string("Failed to create the POA sapoa: ") + ex._name());
  }

  TervakOptions options;
  options.timings.settings_pause = timings_.settingsPause;
  options.timings.activate_pause = timings_.activatePause;
  options.timings.rebind_pause = timings_.dsmRebindPause;
  options.timings.state_call_bound = timings_.stateCallBound;
  options.print = PrintLine;
  watch_ = std::make_unique<ActivatorEngineWatch>(orb_);
  options.engine_watch = watch_.get();
  agent_ = std::make_unique<TERVAK>(orb_, deviceMgr_, configMgr_, std::move(options));

  try {
    // The servant lives as long as the process; the POA holds it.
    PortableServer::ServantBase_var servant = new StateAgentServant(agent_.get());
    PortableServer::ObjectId_var id = sapoa->activate_object(servant.in());
    CORBA::Object_var obj = sapoa->id_to_reference(id.in());
    self_ = Nim::IStateAgent::_narrow(obj);
  } catch (const CORBA::Exception& ex) {
    Fatal(std::string("Failed to activate the state agent's object: ") + ex._name());
  }
}

bool StateAgentProcess::Register() {
  try {
    deviceMgr_->setStateAgent(self_.in());
    return true;
  } catch (...) {
    PrintLine("Unknown failure: Failed to set callback....resetting.");
    return false;
  }
}

bool StateAgentProcess::CheckReset() {
  bool reset = false;
  try {
    if (deviceMgr_->isResetFlag()) {
      reset = true;
      agent_->set_recovering(true);
      deviceMgr_->setResetFlag();
      registrationDue_ = true;
    }
  } catch (const CORBA::SystemException&) {
    PrintLine("CORBA error checking VODUD status");
  } catch (...) {
    PrintLine("Unknown error checking VODUD status");
  }
  if (registrationDue_ && Register()) registrationDue_ = false;
  return reset;
}

void StateAgentProcess::ScanSyncEngine() {
  try {
    // The goal first: the engine an operator's last command meant to run,
    // which the service keeps across its restarts.
    Nim::SESeq_var goals = deviceMgr_->ListGoalSE();
    PrintLine("calling ListActiveSE()");
    Nim::SESeq_var engines = deviceMgr_->ListActiveSE();
    PrintLine("finished ListActiveSE()");
    agent_->ApplyGoalSE(goals.in());
    if (engines->length() == 0) return;
    // The service may have been restarted since the scan read its flag,
    // before this answer or just after it: a restarted service knows no
    // engine, whatever the answer says. Its flag, read again now, tells;
    // the engine meant to run is then told to it again.
    if (CheckReset()) {
      engines[0].rtrName = "";
      engines[0].configurationID = "";
    }
    agent_->ApplyActiveSE(engines[0]);
    agent_->TakeFoundEngine(engines[0]);
    PrintLine("calling validateSEState()");
    agent_->validateSEState();
    PrintLine("finished validateSEState()");
  } catch (const CORBA::SystemException&) {
    PrintLine("CORBA error calling ListActiveSE");
  } catch (...) {
    PrintLine("Unknown error calling ListActiveSE");
  }
}

bool StateAgentProcess::ScanDSMs() {
  try {
    if (agent_->GoalsFileDamaged()) {
      // The goals file lost goals: what runs is taken as meant to run,
      // before the operators' goals, which come after and win.
      Nim::DSInfoSeq_var found = deviceMgr_->PollDevices();
      if (found.operator->() != nullptr) agent_->TakeFoundDSMs(found.in());
    }
    Nim::DSInfoSeq_var goals = deviceMgr_->PollDevicesLite();
    if (goals.operator->() == nullptr) return false;
    PrintLine(std::to_string(goals->length()) + " goal states received in list.");
    agent_->SetGoalsFromList(goals.operator->());
    goals = static_cast<Nim::DSInfoSeq*>(nullptr);
    std::vector<std::string> checkList = agent_->GetDSMCheckList();
    if (checkList.empty()) {
      PrintLine("DSM check list busy or empty...skipping DSMs");
    } else {
      PrintLine("calling validateDSMState()");
      agent_->validateDSMState(checkList);
      PrintLine("finished validateDSMState()");
    }
  } catch (...) {
    PrintLine("Unknown problem...resetting");
  }
  return true;
}

void StateAgentProcess::Scan() {
  CheckReset();
  PrintLine("Scanning...");
  ScanSyncEngine();
  if (!ScanDSMs()) return;
  agent_->set_recovering(false);
  PrintLine(agent_->PersistGoals() ? "Goals saved." : "Could not save goals");
  PrintLine("Sleeping for " + std::to_string(interval_) + " minutes.");
  Sleep(timings_.minute * interval_);
  RebindManagers();
  while (CORBA::is_nil(deviceMgr_) || CORBA::is_nil(configMgr_)) {
    RebindManagers();
    PrintLine("connection difficulty...re-trying");
    Sleep(timings_.rebindRetry);
  }
}

// Releases the reference, resolves the name again and hands the result to
// the agent (which ignores a nil one); false, with the reference nil, when
// that raised.
template <typename Manager>
bool StateAgentProcess::Rebind(typename Manager::_var_type& ref, const char* name,
                               void (TERVAK::*hand)(typename Manager::_ptr_type), const char* refreshed,
                               const char* failed) {
  ref = Manager::_nil();
  try {
    CORBA::Object_var obj = ResolveName(name, orb_);
    Sleep(timings_.rebindSettle);
    ref = Manager::_narrow(obj);
    ((*agent_).*hand)(ref.in());
    PrintLine(refreshed);
    return true;
  } catch (...) {
    ref = Manager::_nil();
    PrintLine(failed);
    return false;
  }
}

void StateAgentProcess::RebindManagers() {
  if (!Rebind<Nim::DeviceMgr>(deviceMgr_, "DeviceMgr", &TERVAK::SetDeviceMgr, "DM connection refreshed.",
                              "Failed to re-bind to the Device Manager.")) {
    return;
  }
  Rebind<Nim::ConfigMgr>(configMgr_, "ConfigMgr", &TERVAK::SetConfigMgr, "CM connection refreshed.",
                         "Failed to re-bind to the Config Manager.");
}

void StateAgentProcess::Run(int argc, char** argv) {
  InitOrb(argc, argv);
  // Every call of this thread is bounded; the agent's calls to DSMs carry
  // a shorter bound of their own.
  nim::orb::ScopedCallTimeout bound(timings_.serviceCallBound);
  ActivateServers();
  BindManagers();
  CreateAgent();
  if (!ReadTervakIni(*agent_, &interval_)) Fatal("TERVAK not configured to run... exiting.");
  while (!Register()) Sleep(timings_.registerRetry);
  for (;;) {
    try {
      Scan();
    } catch (const CORBA::SystemException&) {
      Fatal("CORBA Exception! - exiting.");
    } catch (...) {
      Fatal("Unknown Exception - exiting.");
    }
  }
}

}  // namespace

void PrintLine(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

bool ApplyStateAgentTimings(const std::string& text, StateAgentTimings* timings, std::string* error) {
  using T = StateAgentTimings;
  const TimingMembers<T> names = {
      {"vodudRetry", &T::vodudRetry},     {"bindPause", &T::bindPause},
      {"bindLastPause", &T::bindLastPause}, {"registerRetry", &T::registerRetry},
      {"rebindRetry", &T::rebindRetry},   {"rebindSettle", &T::rebindSettle},
      {"minute", &T::minute},             {"serviceCallBound", &T::serviceCallBound},
      {"settingsPause", &T::settingsPause}, {"activatePause", &T::activatePause},
      {"dsmRebindPause", &T::dsmRebindPause}, {"stateCallBound", &T::stateCallBound}};
  return nim::ApplyTimingOverrides(text, names, timings, error);
}

void StateAgentMain(int argc, char** argv) {
  StateAgentTimings timings;
  if (const char* text = std::getenv(kTimingsVariable); text != nullptr) {
    std::string error;
    if (!ApplyStateAgentTimings(text, &timings, &error)) {
      PrintLine(std::string(kTimingsVariable) + " refused, " + error);
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  StateAgentProcess process(timings);
  process.Run(argc, argv);
}

}  // namespace nim::tervak
