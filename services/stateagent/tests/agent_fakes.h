#pragma once
// Recording fakes of what the state agent talks to: the administration
// service's DeviceMgr and ConfigMgr, and DSMs bound by name in the naming
// service. Every call lands in one shared call log, in order, as a short
// text ("StartDS(A{cfgA})", "sleep 2000"); a DSInfo that carries only its
// name is written as the bare name.

#include <omniORB4/CORBA.h>

#include "admin/admin_idl.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace nim::tervak::test {

class CallLog {
 public:
  void Add(const std::string& call);
  std::vector<std::string> Calls() const;
  void Clear();

 private:
  mutable std::mutex lock_;  // guards calls_
  std::vector<std::string> calls_;
};

std::string DescribeInfo(const Nim::DSInfo& info);

enum class Raise { kNothing, kTransient, kTimeout, kUnknown };

// Answers true to every life-cycle call unless told otherwise.
class RecordingDeviceMgr : public POA_Nim::DeviceMgr {
 public:
  explicit RecordingDeviceMgr(CallLog* log) : log_(log) {}

  // Answer and fault of an operation, by name ("RunDS", "StartDS", ...).
  void Answer(const std::string& op, bool answer);
  void Fail(const std::string& op, Raise raise);
  std::string seName = "SE1";

  CORBA::Boolean AttachDS(const Nim::DSInfo& info, const Nim::SEInfo& engine) override;
  CORBA::Boolean DetachDS(const Nim::DSInfo& info, CORBA::Boolean) override;
  Nim::DSInfoSeq* ListActiveDS() override { return new Nim::DSInfoSeq; }
  CORBA::Boolean StartSyncEngine(const Nim::SEInfo& engine) override;
  CORBA::Boolean StopSyncEngine(const Nim::SEInfo& engine) override;
  CORBA::Boolean Synchronize(const Nim::DSInfo& info, const Nim::SeqStr& types, CORBA::Boolean full,
                             CORBA::Boolean block) override;
  // The engine active (and its configuration id), or no entry at all while
  // activeSE is empty; set before the agent starts.
  Nim::SESeq* ListActiveSE() override;
  std::string activeSE;
  std::string activeSEConfiguration;
  // No engine goal an operator gave: the agent keeps its own.
  Nim::SESeq* ListGoalSE() override;
  // The service restarts just after its next answer to ListActiveSE: its
  // reset flag rises.
  std::atomic<bool> restartAfterListing{false};
  CORBA::Boolean InitializeSE(const Nim::SEInfo& engine, const Nim::SeqStr& lines) override;
  CORBA::Boolean InitializeDS(const Nim::DSInfo& info, const Nim::SeqStr& lines) override;
  CORBA::Boolean StartDS(const Nim::DSInfo& info) override;
  CORBA::Boolean StartInitDS(const Nim::DSInfo& info) override { return Op("StartInitDS(" + DescribeInfo(info) + ")"); }
  CORBA::Boolean StopDS(const Nim::DSInfo& info) override;
  CORBA::Boolean PauseSE(const Nim::SEInfo&) override { return Op("PauseSE"); }
  CORBA::Boolean ResumeSE(const Nim::SEInfo&) override { return Op("ResumeSE"); }
  CORBA::Boolean PauseDS(const Nim::DSInfo& info) override { return Op("PauseDS(" + DescribeInfo(info) + ")"); }
  CORBA::Boolean ResumeDS(const Nim::DSInfo& info) override;
  CORBA::Boolean RunDS(const Nim::DSInfo& info) override;
  void SetServiceCB(Nim::ServiceCB_ptr) override {}
  void ReleaseServiceCB() override {}
  Nim::DSInfoSeq* PollDevices() override;
  // The goals operators gave, listed as the states they stand for (null
  // for a stop): a name listed again takes the new one.
  void List(const std::string& name, Nim::DSMState state);
  // No operator gave the DSM a goal (since the service started).
  void Unlist(const std::string& name);
  Nim::DSInfoSeq* PollDevicesLite() override;
  // The state recorded for a DSM: ready, or null (none) for a DSM the
  // service does not know, as after its restart; not logged.
  Nim::DSMState getCurrentStateEx(const char* name) override;
  void Forget(const std::string& name);
  // The state the service records for the DSM from now on.
  void Record(const std::string& name, Nim::DSMState state);
  char* getSEName() override;
  void msg(CORBA::Long, const char*) override {}
  void setStateAgent(Nim::IStateAgent_ptr agent) override;
  // The reference last registered; nil before.
  Nim::IStateAgent_ptr StateAgent();
  // Raised, then cleared by setResetFlag unless kept.
  std::atomic<bool> resetFlag{false};
  std::atomic<bool> keepResetFlag{false};
  CORBA::Boolean isResetFlag() override;
  void setResetFlag() override;
  // Run inside PollDevicesLite, while the caller waits for the list.
  void WhilePolling(std::function<void()> action);

 private:
  // Records the call, raises the operation's fault, answers its answer.
  bool Op(const std::string& call);
  CallLog* log_;
  std::mutex lock_;  // guards answers_, faults_, listed_, agent_, while_polling_, unknown_ and recorded_
  std::set<std::string> unknown_;
  std::map<std::string, Nim::DSMState> recorded_;  // guarded by lock_
  std::map<std::string, bool> answers_;
  std::map<std::string, Raise> faults_;
  std::vector<std::pair<std::string, Nim::DSMState>> listed_;
  Nim::IStateAgent_var agent_;
  std::function<void()> while_polling_;
};

class RecordingConfigMgr : public POA_Nim::ConfigMgr {
 public:
  explicit RecordingConfigMgr(CallLog* log) : log_(log) {}

  // A defined DSM whose configuration id is "cfg" + name.
  void DefineDSM(const std::string& name);
  void DefineEngine(const std::string& name, const std::string& configurationID);
  void SetLines(const std::string& configurationID, Nim::DeviceClass kind, std::vector<std::string> lines);
  std::atomic<bool> failListings{false};

  CORBA::Boolean DefineDS(const Nim::DSInfo&) override { return false; }
  CORBA::Boolean DeleteDS(const Nim::DSInfo&) override { return false; }
  Nim::DSInfoSeq* ListDefinedDS() override;
  CORBA::Boolean DefineDSType(const Nim::DSType&) override { return false; }
  CORBA::Boolean DeleteDSType(const Nim::DSType&) override { return false; }
  Nim::DSTypeSeq* ListDSTypes() override { return new Nim::DSTypeSeq; }
  Nim::SeqStr* GetConfiguration(const char*, Nim::DeviceClass) override { return new Nim::SeqStr; }
  Nim::SeqStr* GetConfigurationExp(const char* id, Nim::DeviceClass kind) override;
  CORBA::Boolean SetConfiguration(const char*, Nim::DeviceClass, const Nim::SeqStr&) override { return false; }
  CORBA::Boolean DeleteConfiguration(const char*, Nim::DeviceClass) override { return false; }
  Nim::SeqStr* ListConfigurations(Nim::DeviceClass) override { return new Nim::SeqStr; }
  CORBA::Boolean DefineSE(const Nim::SEInfo&) override { return false; }
  CORBA::Boolean DeleteSE(const Nim::SEInfo&) override { return false; }
  Nim::SESeq* ListDefinedSE() override;
  Nim::RefDatSeq* GetAllRefData() override { return new Nim::RefDatSeq; }
  CORBA::Boolean SetRefData(const Nim::RefDatSeq&) override { return false; }
  CORBA::Boolean DeleteRefData(const Nim::RefDat&) override { return false; }
  Nim::SeqStr* GetGWMessages() override { return new Nim::SeqStr; }
  CORBA::Boolean ClearGWMsgLog() override { return false; }
  Nim::MailTargetSeq* ListMailTargets() override { return new Nim::MailTargetSeq; }
  void SetMailTargets(const Nim::MailTargetSeq&) override {}
  void SaveMailTarget(const Nim::MailTarget&) override {}
  void RemoveMailTarget(const Nim::MailTarget&) override {}
  CORBA::Boolean RegisterDSM(const Nim::DSInfo&) override { return false; }
  CORBA::Boolean UnRegisterDSM(const Nim::DSInfo&) override { return false; }

 private:
  CallLog* log_;
  std::mutex lock_;  // guards the definitions and configurations
  std::vector<std::string> dsms_;
  std::vector<std::pair<std::string, std::string>> engines_;
  std::map<std::pair<std::string, int>, std::vector<std::string>> lines_;
};

// What a fake DSM answers, shared by its DSM and state-reporter servants.
struct DsmBehaviour {
  std::atomic<int> state{Nim::null};
  std::atomic<int> getStateDelayMs{0};
  std::atomic<bool> nilReporter{false};
  // GetReporter raises TRANSIENT, as a reference nobody serves does.
  std::atomic<bool> refuseReporter{false};
  std::atomic<int> stateCalls{0};
};

class FakeReporter : public POA_Nim::StateReporter {
 public:
  explicit FakeReporter(std::shared_ptr<DsmBehaviour> behaviour) : behaviour_(std::move(behaviour)) {}
  Nim::DSMState GetState() override;

 private:
  std::shared_ptr<DsmBehaviour> behaviour_;
};

class FakeDsm : public POA_Nim::DSM {
 public:
  FakeDsm(std::shared_ptr<DsmBehaviour> behaviour, Nim::StateReporter_ptr reporter)
      : behaviour_(std::move(behaviour)), reporter_(Nim::StateReporter::_duplicate(reporter)) {}
  Nim::StateReporter_ptr GetReporter() override;
  CORBA::Boolean AttachRouter(Nim::Router_ptr) override { return false; }
  CORBA::Boolean Initialize(const Nim::DataStoreInfo&) override { return false; }
  void DetachRouter(CORBA::Boolean) override {}
  CORBA::Boolean Sync(const Nim::SeqStr&, CORBA::Boolean) override { return false; }
  CORBA::Boolean Run() override { return false; }
  CORBA::Boolean Pause() override { return false; }
  CORBA::Boolean Resume() override { return false; }
  CORBA::Boolean Exit() override { return false; }

 private:
  std::shared_ptr<DsmBehaviour> behaviour_;
  Nim::StateReporter_var reporter_;
};

// The test process's ORB with a naming service of its own (started once),
// and the fakes of one test activated in its root POA.
class AgentWorld {
 public:
  AgentWorld();
  ~AgentWorld();
  AgentWorld(const AgentWorld&) = delete;
  AgentWorld& operator=(const AgentWorld&) = delete;

  static CORBA::ORB_ptr Orb();
  // "corbaloc::127.0.0.1:PORT/NameService" of the process's naming service.
  static std::string NamingCorbaloc();
  // Binds a DSM under its name; the same name again gives the same DSM.
  DsmBehaviour& Dsm(const std::string& name);
  // Removes any object bound under the name.
  void UnbindDsm(const std::string& name);
  // Binds the fake managers as the administration service binds its own.
  void BindManagers();

  Nim::DeviceMgr_ptr deviceRef() { return device_ref_.in(); }
  Nim::ConfigMgr_ptr configRef() { return config_ref_.in(); }

  CallLog calls;
  RecordingDeviceMgr* device;
  RecordingConfigMgr* config;

 private:
  PortableServer::ObjectId* Activate(PortableServer::Servant servant);
  std::vector<PortableServer::ObjectId_var> ids_;
  std::vector<PortableServer::Servant> servants_;
  std::map<std::string, std::shared_ptr<DsmBehaviour>> dsms_;
  Nim::DeviceMgr_var device_ref_;
  Nim::ConfigMgr_var config_ref_;
};

}  // namespace nim::tervak::test
