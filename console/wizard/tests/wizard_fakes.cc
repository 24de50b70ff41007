/*
 * Provides in-process doubles for the services and the main view that the wizard talks to. An
 * operation of the configuration manager first logs its call, then raises the fault set for it,
 * and only then uses its data or gives its scripted answer, so a failed call still shows in the
 * log. The served set registers the two managers with the ORB and lends their references to the
 * wizard ports and page contexts built here.
 */
#include "wizard_fakes.h"

#include <algorithm>

#include "scripted_admin.h"
#include "support/test_orb.h"

namespace nim::varnel::testing {
namespace {

// The result is allocated for the caller: a servant hands it to the ORB, which frees it after the
// reply. The length has to be set before elements are assigned, and assigning a const char* copies
// the string.
Nim::SeqStr* Seq(const std::vector<std::string>& lines) {
  auto* seq = new Nim::SeqStr;
  seq->length(static_cast<CORBA::ULong>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) (*seq)[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
  return seq;
}

}  // namespace

void WizardCallLog::Add(const std::string& call) {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.push_back(call);
}

// Returns a copy taken under the lock, so a test can walk through it while further calls are being
// logged.
std::vector<std::string> WizardCallLog::calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

void WizardCallLog::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.clear();
}

// Looks up the bare operation name, without the argument that the log line carries. The fault
// stays in the map and strikes on each call until the test removes it.
void WizardConfigMgr::Fault(const std::string& operation) {
  auto it = faults.find(operation);
  if (it != faults.end()) nim::test::RaiseFault(it->second);
}

// A known name keeps its position and gets new lines; a new one goes to the end. Takes the lock
// itself, so a caller must not already hold it.
void WizardConfigMgr::Store(const std::string& name, const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> hold(lock);
  for (auto& [n, l] : stored) {
    if (n == name) {
      l = lines;
      return;
    }
  }
  stored.emplace_back(name, lines);
}

// The pointer leads into `stored` and is used after the lock is released. A later Store or
// DeleteConfiguration can make it invalid, so read it before the next change. Null means the name
// is not stored.
const std::vector<std::string>* WizardConfigMgr::Find(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock);
  for (auto& [n, l] : stored)
    if (n == name) return &l;
  return nullptr;
}

Nim::SeqStr* WizardConfigMgr::ListConfigurations(Nim::DeviceClass) {
  log_.Add("ListConfigurations");
  Fault("ListConfigurations");
  // Passed before the lock is taken, so a call held up here would not block the other operations.
  // The names are collected afterwards and show the store as it is then.
  gate.Pass();
  std::vector<std::string> names;
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& [n, l] : stored) names.push_back(n);
  return Seq(names);
}

Nim::SeqStr* WizardConfigMgr::GetConfiguration(const char* name, Nim::DeviceClass) {
  log_.Add(std::string("GetConfiguration ") + name);
  Fault("GetConfiguration");
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& [n, l] : stored)
    if (n == name) return Seq(l);
  // An unknown name gives an empty sequence, as a servant may not return null.
  return Seq({});
}

CORBA::Boolean WizardConfigMgr::SetConfiguration(const char* name, Nim::DeviceClass, const Nim::SeqStr& seq) {
  log_.Add(std::string("SetConfiguration ") + name);
  Fault("SetConfiguration");
  std::vector<std::string> lines;
  for (CORBA::ULong i = 0; i < seq.length(); ++i) lines.emplace_back(seq[i].in());
  // A refusal is logged but leaves the stored lines as they were.
  if (!setAnswer) return false;
  Store(name, lines);
  return true;
}

// Answers true even when nothing had that name.
CORBA::Boolean WizardConfigMgr::DeleteConfiguration(const char* name, Nim::DeviceClass) {
  log_.Add(std::string("DeleteConfiguration ") + name);
  Fault("DeleteConfiguration");
  std::lock_guard<std::mutex> hold(lock);
  stored.erase(std::remove_if(stored.begin(), stored.end(), [&](const auto& s) { return s.first == name; }),
               stored.end());
  return true;
}

// Lists what the test put in `defined`. DefineDS adds to `definitions` instead, so a new
// definition does not show up here by itself.
Nim::DSInfoSeq* WizardConfigMgr::ListDefinedDS() {
  log_.Add("ListDefinedDS");
  Fault("ListDefinedDS");
  auto* seq = new Nim::DSInfoSeq;
  seq->length(static_cast<CORBA::ULong>(defined.size()));
  for (size_t i = 0; i < defined.size(); ++i) (*seq)[static_cast<CORBA::ULong>(i)] = defined[i];
  return seq;
}

CORBA::Boolean WizardConfigMgr::DefineDS(const Nim::DSInfo& info) {
  log_.Add(std::string("DefineDS ") + info.dsmName.in());
  Fault("DefineDS");
  if (defineDSAnswer) definitions.push_back(info);
  return defineDSAnswer;
}

// Like the two registration calls below, this changes no data: it logs the name and gives the
// scripted answer.
CORBA::Boolean WizardConfigMgr::DeleteDS(const Nim::DSInfo& info) {
  log_.Add(std::string("DeleteDS ") + info.dsmName.in());
  Fault("DeleteDS");
  return deleteDSAnswer;
}

CORBA::Boolean WizardConfigMgr::RegisterDSM(const Nim::DSInfo& info) {
  log_.Add(std::string("RegisterDSM ") + info.dsmName.in());
  Fault("RegisterDSM");
  return registerAnswer;
}

CORBA::Boolean WizardConfigMgr::UnRegisterDSM(const Nim::DSInfo& info) {
  log_.Add(std::string("UnRegisterDSM ") + info.dsmName.in());
  Fault("UnRegisterDSM");
  return unregisterAnswer;
}

Nim::DSInfoSeq* WizardDeviceMgr::ListActiveDS() {
  nim::test::RaiseFault(listFault);
  auto* seq = new Nim::DSInfoSeq;
  seq->length(static_cast<CORBA::ULong>(active.size()));
  for (size_t i = 0; i < active.size(); ++i) {
    (*seq)[static_cast<CORBA::ULong>(i)] = MakeDSM(active[i].first, active[i].second);
  }
  return seq;
}

bool RecordingWizardView::StopDSM(Nim::DSInfo& info) {
  log_.Add(std::string("StopDSM ") + info.dsmName.in());
  // Marks the caller's own record as stopped, and only on success; a refused stop leaves its state
  // unchanged.
  if (stopAnswer) info.state = Nim::null;
  return stopAnswer;
}

// The POA assigns the ids, which are kept because the destructor needs them. The narrowed
// references are owned by the _var members, so the plain object references can go at the end of
// the constructor.
ServedWizardServices::ServedWizardServices() {
  PortableServer::POA_ptr poa = nim::test::RootPoa();
  configId_ = poa->activate_object(&config);
  deviceId_ = poa->activate_object(&device);
  CORBA::Object_var c = poa->id_to_reference(configId_.in());
  configRef = Nim::ConfigMgr::_narrow(c.in());
  CORBA::Object_var d = poa->id_to_reference(deviceId_.in());
  deviceRef = Nim::DeviceMgr::_narrow(d.in());
}

// The servants are members and are destroyed after this body, so the POA has to let go of them
// first. Deactivation does not wait for running calls; a test must have finished its own by then.
ServedWizardServices::~ServedWizardServices() {
  PortableServer::POA_ptr poa = nim::test::RootPoa();
  poa->deactivate_object(configId_.in());
  poa->deactivate_object(deviceId_.in());
}

// The references are lent without being duplicated, so this object must outlive the ports.
DSMWizardPorts ServedWizardServices::Ports(UserPrompt* prompt, const CSecurityRights* rights) {
  DSMWizardPorts ports;
  ports.configMgr = configRef.in();
  ports.deviceMgr = deviceRef.in();
  ports.prompt = prompt;
  ports.view = &view;
  ports.rights = rights;
  return ports;
}

// Outside Edit mode each call leaves one more entry in the list, whether or not the page is opened
// or accepted, so a test that builds several pages has to trim the list.
WizardPageContext PageContext(DSMWizardEntries& entries, ServedWizardServices& services, UserPrompt& prompt,
                              PageMode mode, const std::string& pageName) {
  if (mode != MODE_EDIT) entries.emplace_back();
  WizardPageContext context;
  context.entries = &entries;
  context.configMgr = services.configRef.in();
  context.prompt = &prompt;
  context.pageName = pageName;
  context.mode = mode;
  return context;
}

void SetWizardRight(CSecurityRights& table, bool allowed) {
  DefineRights(table);
  // Set after the table is filled, so the given value is the one that stays.
  table.SetAllowed(RightInfo{"DSM.WIZARD", 1176, allowed});
}

}  // namespace nim::varnel::testing
