#pragma once
// The services as the DSM wizard sees them, served in the test process: a
// configuration manager over stored configurations, a device manager with
// scripted active DSMs, and a main view; all three write one log of calls,
// so a test sees their order.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dsm_wizard_model.h"
#include "wizard_page.h"
#include "support/admin_fakes.h"

namespace nim::varnel::testing {

struct WizardCallLog {
  void Add(const std::string& call);
  std::vector<std::string> calls() const;
  void Clear();

 private:
  mutable std::mutex lock_;  // guards calls_
  std::vector<std::string> calls_;
};

class WizardConfigMgr : public nim::test::FakeConfigMgr {
 public:
  explicit WizardConfigMgr(WizardCallLog& log) : log_(log) {}

  Nim::SeqStr* ListConfigurations(Nim::DeviceClass dc) override;
  Nim::SeqStr* GetConfiguration(const char* name, Nim::DeviceClass dc) override;
  CORBA::Boolean SetConfiguration(const char* name, Nim::DeviceClass dc, const Nim::SeqStr& lines) override;
  CORBA::Boolean DeleteConfiguration(const char* name, Nim::DeviceClass dc) override;
  Nim::DSInfoSeq* ListDefinedDS() override;
  CORBA::Boolean DefineDS(const Nim::DSInfo& info) override;
  CORBA::Boolean DeleteDS(const Nim::DSInfo& info) override;
  CORBA::Boolean RegisterDSM(const Nim::DSInfo& info) override;
  CORBA::Boolean UnRegisterDSM(const Nim::DSInfo& info) override;

  // Stored configurations in the service's order (guarded by `lock`).
  std::mutex lock;
  std::vector<std::pair<std::string, std::vector<std::string>>> stored;
  std::vector<Nim::DSInfo> defined;
  std::vector<Nim::DSInfo> definitions;  // what DefineDS was given
  bool setAnswer = true;
  bool deleteDSAnswer = true;
  bool defineDSAnswer = true;
  bool registerAnswer = true;
  bool unregisterAnswer = true;
  // An operation named here raises its fault.
  std::map<std::string, nim::test::FakeFault> faults;

  void Store(const std::string& name, const std::vector<std::string>& lines);
  const std::vector<std::string>* Find(const std::string& name);

 private:
  void Fault(const std::string& operation);
  WizardCallLog& log_;
};

class WizardDeviceMgr : public nim::test::FakeDeviceMgr {
 public:
  Nim::DSInfoSeq* ListActiveDS() override;
  std::vector<std::pair<std::string, int32_t>> active;
  nim::test::FakeFault listFault = nim::test::FakeFault::kNone;
};

class RecordingWizardView : public DSMWizardView {
 public:
  explicit RecordingWizardView(WizardCallLog& log) : log_(log) {}
  bool StopDSM(Nim::DSInfo& info) override;
  void RefreshDSMs() override {
    log_.Add("RefreshDSMs");
    if (onRefresh) onRefresh();
  }
  void WaitCursor(bool on) override { waitCursor.push_back(on); }

  bool stopAnswer = true;
  std::vector<bool> waitCursor;
  std::function<void()> onRefresh;

 private:
  WizardCallLog& log_;
};

// The three doubles served in the test ORB's root POA for the fixture's life.
class ServedWizardServices {
 public:
  ServedWizardServices();
  ~ServedWizardServices();
  ServedWizardServices(const ServedWizardServices&) = delete;
  ServedWizardServices& operator=(const ServedWizardServices&) = delete;

  DSMWizardPorts Ports(UserPrompt* prompt, const CSecurityRights* rights);

  WizardCallLog log;
  WizardConfigMgr config{log};
  WizardDeviceMgr device;
  RecordingWizardView view{log};
  Nim::ConfigMgr_var configRef;
  Nim::DeviceMgr_var deviceRef;

 private:
  PortableServer::ObjectId_var configId_;
  PortableServer::ObjectId_var deviceId_;
};

// A page's context on `entries`; for Add and Copy the blank entry the
// wizard appends is appended first.
WizardPageContext PageContext(DSMWizardEntries& entries, ServedWizardServices& services, UserPrompt& prompt,
                              PageMode mode, const std::string& pageName);

// A rights table with every right defined, DSM.WIZARD as given.
void SetWizardRight(CSecurityRights& table, bool allowed);

}  // namespace nim::varnel::testing
