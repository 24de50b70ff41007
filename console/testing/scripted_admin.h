#pragma once
// The device and configuration managers as the main view sees them, served
// in the test process: lists scripted by the test, faults per operation, and
// the poll counted.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client_view_model.h"
#include "support/admin_fakes.h"

namespace nim::varnel::testing {

// Timer 1 that never fires.
class IdleTimer : public ViewTimer {
 public:
  void SetTimer(int) override {}
  void KillTimer() override {}
};

Nim::SEInfo MakeSE(const std::string& name, const std::string& host = "host1", const std::string& config = "cfg");
Nim::DSInfo MakeDSM(const std::string& name, int32_t state = 0, const std::string& type = "PBX",
                    const std::string& config = "cfg", const std::string& comment = "");

// Everything guarded by `lock`, which the test takes when it changes a
// script while the view may be calling.
class ScriptedDeviceMgr : public nim::test::FakeDeviceMgr {
 public:
  // Recorded ("StartSyncEngine", the engine's name as rtrName) and scripted.
  CORBA::Boolean StartSyncEngine(const Nim::SEInfo& engine) override;
  Nim::SESeq* ListActiveSE() override;
  Nim::DSInfoSeq* ListActiveDS() override;
  Nim::DSInfoSeq* PollDevices() override;
  // Scripted; an attach answered true leaves the DSM polled ready, as the
  // service reports it (one that runs goes on running).
  CORBA::Boolean AttachDS(const Nim::DSInfo& info, const Nim::SEInfo& engine) override;

  std::mutex lock;
  std::vector<std::string> activeSE;
  std::vector<std::pair<std::string, int32_t>> activeDS;
  std::vector<std::pair<std::string, int32_t>> polled;
  nim::test::FakeFault listActiveSEFault = nim::test::FakeFault::kNone;
  nim::test::FakeFault pollFault = nim::test::FakeFault::kNone;
  nim::test::FakeFault listActiveDSFault = nim::test::FakeFault::kNone;
  int pollCalls = 0;
};

// A definition operation as the configuration manager received it.
struct ConfigCall {
  std::string operation;  // "DefineSE", "DeleteSE", "DefineDS", "DeleteDS", "RegisterDSM", "UnRegisterDSM"
  Nim::SEInfo engine;     // the SE operations
  Nim::DSInfo dsm = MakeDSM("");  // the DSM operations
};

class ScriptedConfigMgr : public nim::test::FakeConfigMgr {
 public:
  Nim::SESeq* ListDefinedSE() override;
  Nim::DSInfoSeq* ListDefinedDS() override;
  // The names of `configurations` of the class (se 0, ds 1); nil faults.
  Nim::SeqStr* ListConfigurations(Nim::DeviceClass deviceClass) override;
  // Recorded; answer from their scripts, false once a script is used up.
  CORBA::Boolean DefineSE(const Nim::SEInfo& engine) override;
  CORBA::Boolean DeleteSE(const Nim::SEInfo& engine) override;
  CORBA::Boolean DefineDS(const Nim::DSInfo& info) override;
  CORBA::Boolean DeleteDS(const Nim::DSInfo& info) override;
  CORBA::Boolean RegisterDSM(const Nim::DSInfo& info) override;
  CORBA::Boolean UnRegisterDSM(const Nim::DSInfo& info) override;

  void ScriptAnswers(const std::string& operation, std::vector<nim::test::FakeAnswer> answers);
  std::vector<ConfigCall> CallsOf(const std::string& operation);
  std::vector<std::string> Operations();

  std::map<int, std::vector<std::string>> configurations;
  nim::test::FakeFault listConfigurationsFault = nim::test::FakeFault::kNone;

  std::mutex lock;
  std::vector<Nim::SEInfo> definedSE;
  std::vector<Nim::DSInfo> definedDS;
  nim::test::FakeFault listDefinedSEFault = nim::test::FakeFault::kNone;
  nim::test::FakeFault listDefinedDSFault = nim::test::FakeFault::kNone;

 private:
  CORBA::Boolean Answer(ConfigCall call);
  std::map<std::string, std::deque<nim::test::FakeAnswer>> scripts_;
  std::vector<ConfigCall> calls_;
};

// Both served in the test ORB's root POA for the life of the object.
class ServedAdmin {
 public:
  ServedAdmin();
  ~ServedAdmin();
  ServedAdmin(const ServedAdmin&) = delete;
  ServedAdmin& operator=(const ServedAdmin&) = delete;

  ViewServices Services();

  ScriptedDeviceMgr* device;
  ScriptedConfigMgr* config;
  Nim::DeviceMgr_var deviceRef;
  Nim::ConfigMgr_var configRef;

 private:
  PortableServer::ObjectId_var deviceId_;
  PortableServer::ObjectId_var configId_;
};

}  // namespace nim::varnel::testing
