#pragma once
// Recording fakes of the administration service's five managers, served in
// the test process and bound in a naming service. Each can be told to raise
// system exceptions when it is asked whether it is of a type (what narrowing
// an untyped reference asks), and the device manager records the callback it
// is given and can raise on it.

#include <omniORB4/CORBA.h>
#undef major
#undef minor
#include <admin.hh>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nim::test {

enum class FakeFault { kNone, kTransient, kCommFailure, kNoPermission, kTimeout };

// Raises the system exception a fault names.
void RaiseFault(FakeFault fault);

// Holds a fake's answers back while held (each up to 10 s), so that a test
// can give up on a call that is surely still running.
class CallGate {
 public:
  void Hold(bool held);
  // Called by a fake before it answers.
  void Pass();

 private:
  std::mutex lock_;  // guards held_
  std::condition_variable released_;
  bool held_ = false;
};

// The part every fake shares: faults for the next type questions.
class FakeTypeCheck {
 public:
  void QueueIsAFaults(std::vector<FakeFault> faults);
  int isACalls() const { return is_a_calls_.load(); }

 protected:
  void BeforeIsA();

 private:
  std::mutex lock_;  // guards faults_
  std::deque<FakeFault> faults_;
  std::atomic<int> is_a_calls_{0};
};

// One scripted answer of a device operation: its value, or a fault raised
// in its place.
struct FakeAnswer {
  bool value = false;
  FakeFault fault = FakeFault::kNone;
};

// A DSM operation as the device manager received it.
struct DeviceCall {
  std::string operation;  // "StartDS", "InitializeDS", "AttachDS", ...
  std::string dsmName;
  std::string rtrName;             // AttachDS: the engine named
  std::vector<std::string> lines;  // InitializeDS: the configuration; Synchronize: the types
  bool flag = false;               // DetachDS: queue at the router; Synchronize: the third argument
  bool block = false;              // Synchronize: the fourth argument
};

class FakeDeviceMgr : public POA_Nim::DeviceMgr, public FakeTypeCheck {
 public:
  CORBA::Boolean _is_a(const char* id) override;
  // The DSM operations are recorded and answer from their scripts, false
  // once a script is used up.
  CORBA::Boolean AttachDS(const Nim::DSInfo& info, const Nim::SEInfo& engine) override;
  CORBA::Boolean DetachDS(const Nim::DSInfo& info, CORBA::Boolean queue) override;
  Nim::DSInfoSeq* ListActiveDS() override { return new Nim::DSInfoSeq; }
  // Tells the registered callback that the engine runs, as the service does.
  CORBA::Boolean StartSyncEngine(const Nim::SEInfo& engine) override;
  // Recorded (the engine's name as rtrName) and scripted as the DSM operations.
  CORBA::Boolean StopSyncEngine(const Nim::SEInfo& engine) override;
  CORBA::Boolean Synchronize(const Nim::DSInfo& info, const Nim::SeqStr& types, CORBA::Boolean flag,
                             CORBA::Boolean block) override;
  Nim::SESeq* ListActiveSE() override { return new Nim::SESeq; }
  CORBA::Boolean InitializeSE(const Nim::SEInfo& engine, const Nim::SeqStr& lines) override;
  CORBA::Boolean InitializeDS(const Nim::DSInfo& info, const Nim::SeqStr& lines) override;
  CORBA::Boolean StartDS(const Nim::DSInfo& info) override;
  CORBA::Boolean StartInitDS(const Nim::DSInfo&) override { return false; }
  CORBA::Boolean StopDS(const Nim::DSInfo& info) override;
  CORBA::Boolean PauseSE(const Nim::SEInfo&) override { return false; }
  CORBA::Boolean ResumeSE(const Nim::SEInfo&) override { return false; }
  CORBA::Boolean PauseDS(const Nim::DSInfo&) override { return false; }
  CORBA::Boolean ResumeDS(const Nim::DSInfo&) override { return false; }
  CORBA::Boolean RunDS(const Nim::DSInfo& info) override;
  void SetServiceCB(Nim::ServiceCB_ptr callback) override;
  void ReleaseServiceCB() override;
  Nim::DSInfoSeq* PollDevices() override { return new Nim::DSInfoSeq; }
  Nim::DSInfoSeq* PollDevicesLite() override { return new Nim::DSInfoSeq; }
  Nim::SESeq* ListGoalSE() override { return new Nim::SESeq; }
  Nim::DSMState getCurrentStateEx(const char*) override { return Nim::null; }
  char* getSEName() override { return CORBA::string_dup(""); }
  void msg(CORBA::Long, const char*) override {}
  void setStateAgent(Nim::IStateAgent_ptr) override {}
  CORBA::Boolean isResetFlag() override { return false; }
  void setResetFlag() override {}

  // Faults SetServiceCB raises.
  FakeFault setServiceCBFault = FakeFault::kNone;
  int setServiceCBCalls() const;
  // The callback last given (nil when none); a duplicate.
  Nim::ServiceCB_ptr callback();

  // The answers of the next calls of a DSM operation (by its name).
  void ScriptAnswers(const std::string& operation, std::vector<FakeAnswer> answers);
  // Every DSM operation received, in order, and those of one name.
  std::vector<DeviceCall> calls() const;
  std::vector<DeviceCall> CallsOf(const std::string& operation) const;
  void ClearCalls();
  // The DSM operations pass it after they are recorded.
  CallGate gate;

 protected:
  // Records the call and answers from its operation's script.
  CORBA::Boolean Answer(DeviceCall call);

 private:

  mutable std::mutex lock_;  // guards callback_, set_calls_, scripts_ and calls_
  Nim::ServiceCB_var callback_;
  int set_calls_ = 0;
  std::map<std::string, std::deque<FakeAnswer>> scripts_;
  std::vector<DeviceCall> calls_;
};

class FakeConfigMgr : public POA_Nim::ConfigMgr, public FakeTypeCheck {
 public:
  // Passed by GetConfigurationExp and by a derived fake's calls that a test
  // gives up on.
  CallGate gate;
  CORBA::Boolean _is_a(const char* id) override;
  CORBA::Boolean DefineDS(const Nim::DSInfo&) override { return false; }
  CORBA::Boolean DeleteDS(const Nim::DSInfo&) override { return false; }
  Nim::DSInfoSeq* ListDefinedDS() override { return new Nim::DSInfoSeq; }
  CORBA::Boolean DefineDSType(const Nim::DSType&) override { return false; }
  CORBA::Boolean DeleteDSType(const Nim::DSType&) override { return false; }
  Nim::DSTypeSeq* ListDSTypes() override { return new Nim::DSTypeSeq; }
  Nim::SeqStr* GetConfiguration(const char*, Nim::DeviceClass) override { return new Nim::SeqStr; }
  // The scripted lines of the configuration (none for an unknown name).
  Nim::SeqStr* GetConfigurationExp(const char* name, Nim::DeviceClass deviceClass) override;
  CORBA::Boolean SetConfiguration(const char*, Nim::DeviceClass, const Nim::SeqStr&) override { return false; }
  CORBA::Boolean DeleteConfiguration(const char*, Nim::DeviceClass) override { return false; }
  Nim::SeqStr* ListConfigurations(Nim::DeviceClass) override { return new Nim::SeqStr; }
  CORBA::Boolean DefineSE(const Nim::SEInfo&) override { return false; }
  CORBA::Boolean DeleteSE(const Nim::SEInfo&) override { return false; }
  Nim::SESeq* ListDefinedSE() override { return new Nim::SESeq; }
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

  // Expanded configurations by name, the fault GetConfigurationExp raises,
  // and what it was asked ("name/class"); guarded by expLock.
  std::mutex expLock;
  std::map<std::string, std::vector<std::string>> expandedConfigurations;
  FakeFault getConfigurationExpFault = FakeFault::kNone;
  std::vector<std::string> getConfigurationExpCalls;
};

class FakeMapMgr : public POA_Nim::MapMgr, public FakeTypeCheck {
 public:
  CORBA::Boolean _is_a(const char* id) override;
  Nim::GWTypeDefSeq* ListGWTypes() override { return new Nim::GWTypeDefSeq; }
  Nim::GWTypeDef* GetGWType(const char*) override { return new Nim::GWTypeDef; }
  CORBA::Boolean SetGWType(const Nim::GWTypeDef&) override { return false; }
  CORBA::Boolean DeleteGWType(const char*) override { return false; }
};

class FakeScheduler : public POA_Nim::GWScheduler, public FakeTypeCheck {
 public:
  CORBA::Boolean _is_a(const char* id) override;
  CORBA::Boolean addEvent(const Nim::GWEvent&) override { return false; }
  CORBA::Boolean removeEvent(const Nim::GWEvent&) override { return false; }
  Nim::GWEventSeq* listEvents() override { return new Nim::GWEventSeq; }
  CORBA::Boolean runEvent(CORBA::Long) override { return false; }
};

class FakeSecurityMgr : public POA_Nim::SecurityMgr, public FakeTypeCheck {
 public:
  CORBA::Boolean _is_a(const char* id) override;
  // Answers the profile with these rights for any user.
  CORBA::Boolean login(Nim::UserProfile& profile) override;
  CORBA::Boolean addUserProfile(const Nim::UserProfile&) override { return false; }
  CORBA::Boolean removeUserProfile(const Nim::UserProfile&) override { return false; }
  Nim::UserProfileSeq* listProfiles() override { return new Nim::UserProfileSeq; }
  std::vector<std::string> rights;
};

// The five fakes, activated in the ORB's root POA. Bind() puts one in the
// naming service under the administration service's name for it ("DeviceMgr",
// "ConfigMgr", "MapMgr", "SchedMgr", "SecurityMgr"); an untyped binding
// carries the generic object type, so narrowing it asks the fake's _is_a.
class AdminFakes {
 public:
  explicit AdminFakes(CORBA::ORB_ptr orb);
  ~AdminFakes();
  AdminFakes(const AdminFakes&) = delete;
  AdminFakes& operator=(const AdminFakes&) = delete;

  void Bind(const std::string& name, bool untyped = false);
  void BindAll(bool untyped = false);
  // Binds a reference to nothing (a loopback port nobody listens on).
  void BindDead(const std::string& name);
  void Unbind(const std::string& name);
  CORBA::Object_ptr Reference(const std::string& name, bool untyped);

  FakeDeviceMgr* deviceMgr;
  FakeConfigMgr* configMgr;
  FakeMapMgr* mapMgr;
  FakeScheduler* scheduler;
  FakeSecurityMgr* securityMgr;

 private:
  PortableServer::Servant ServantOf(const std::string& name);
  CORBA::ORB_var orb_;
  PortableServer::POA_var poa_;
  std::vector<PortableServer::ObjectId_var> ids_;
};

}  // namespace nim::test
