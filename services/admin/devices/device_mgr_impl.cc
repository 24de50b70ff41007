#include "admin/devices/device_mgr_impl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "admin/admin_messages.h"
#include "admin/devices/dsm_registration.h"
#include "admin/server/name_lookup.h"
#include "admin/server/vodud_server.h"
#include "configtext/timing_overrides.h"
#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "layout/layout.h"
#include "orb/call_timeout.h"
#include "orb/naming.h"
#include "orb/request_mark.h"
#include "protocol/messenger.h"
#include "server/corba_server.h"
#include "server/process_log.h"

namespace nim::admin {
namespace {

using protocol::ConvertMessage;
namespace msg = protocol::msg;

// The name the sync engine binds, whatever the caller's record says.
constexpr char kSyncEngineName[] = "ZURA";
// The activator's name of the sync engine's server.
constexpr char kSyncEngineServer[] = "ZURA_POA";
constexpr char kCallbackFileName[] = "cb_ior.txt";
constexpr char kSyncEngineFileName[] = "se_ior.txt";
constexpr char kGoalsFileName[] = "vodud.goals";
// The goals file's records: the goal's text, then the DSM's name (last, so
// that any name reads back whole). The sync engine's goal is one record of
// the same kind: one of these texts, then the engine's name (empty after a
// stop).
constexpr char kGoalRecord = 'G';
constexpr char kSEGoalRunning[] = "SE_RUNNING";
constexpr char kSEGoalStopped[] = "SE_NULL";

// The states of a DSM attached to a router (working with it, or failing it).
bool WorksWithARouter(Nim::DSMState state) {
  switch (state) {
    case Nim::ready:
    case Nim::synchronizing:
    case Nim::running:
    case Nim::paused:
    case Nim::busy:
    case Nim::routerError:
      return true;
    default:
      return false;
  }
}

enum DeviceTextId : int {
  IDS_SE_START_ERROR = 24014,
  IDS_SE_START_UNKNOWN = 24015,
  IDS_SE_STOP_NOT_BOUND = 24016,
  IDS_SE_STOP_ERROR = 24017,
  IDS_SE_STOP_UNKNOWN = 24018,
  IDS_SE_INIT_NOT_STARTED = 24021,
  IDS_SE_INIT_FAILED = 24022,
  IDS_SE_INIT_NO_ROUTER = 24023,
  IDS_SE_INIT_ERROR = 24024,
  IDS_SE_INIT_UNKNOWN = 24025,
  IDS_DSM_BIND_FAILED = 24028,
  IDS_DSM_START_ERROR = 24029,
  IDS_DSM_START_UNKNOWN = 24030,
  IDS_CB_SET = 24035,
  IDS_CB_NIL = 24036,
  IDS_CB_DSM_STATE_CORBA = 24037,
  IDS_CB_DSM_STATE_UNKNOWN = 24038,
  IDS_CB_SE_STATE_PUBLISHING = 24039,
  IDS_CB_SE_STATE_CORBA = 24040,
  IDS_CB_SE_STATE_UNKNOWN = 24041,
  IDS_CB_RELEASING = 24042,
  IDS_CB_FILE_OPEN = 24050,
  IDS_CB_FILE_UNKNOWN = 24051,
  IDS_SE_FILE_OPEN = 24052,
  IDS_SE_FILE_UNKNOWN = 24053,
  IDS_CB_RELAY_CORBA = 24054,
  IDS_CB_RELAY_UNKNOWN = 24055,
};

void Pause(std::chrono::milliseconds pause) {
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
}

// Narrows after asking the object itself whether it is one: this ORB's own
// narrow trusts the type in the reference, and a dead or half-started host
// must show here rather than at the first real call. System exceptions of
// the question pass to the caller.
template <typename T>
typename T::_ptr_type NarrowRemote(CORBA::Object_ptr obj, std::chrono::milliseconds bound) {
  if (CORBA::is_nil(obj)) return T::_nil();
  {
    nim::orb::ScopedCallTimeout timeout(bound);
    if (!obj->_PR_getobj()->_remote_is_a(T::_PD_repoId)) return T::_nil();
  }
  return T::_narrow(obj);
}

std::string Formatted(const char* format, const char* a, const char* b) {
  char text[1024];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

void StateAgentHolder::Set(Nim::IStateAgent_ptr agent) {
  std::lock_guard<std::mutex> lock(lock_);
  agent_ = Nim::IStateAgent::_duplicate(agent);
}

Nim::IStateAgent_ptr StateAgentHolder::Get() {
  std::lock_guard<std::mutex> lock(lock_);
  return Nim::IStateAgent::_duplicate(agent_.in());
}

bool ApplyDeviceMgrTimings(const std::string& text, DeviceMgrTimings* timings, std::string* error) {
  using T = DeviceMgrTimings;
  const TimingMembers<T> names = {{"bind_settle", &T::bind_settle},
                                  {"bind_retry", &T::bind_retry},
                                  {"bind_after", &T::bind_after},
                                  {"se_retry", &T::se_retry},
                                  {"se_init_bound", &T::se_init_bound},
                                  {"se_call_bound", &T::se_call_bound},
                                  {"naming_bound", &T::naming_bound},
                                  {"callback_bound", &T::callback_bound},
                                  {"kill_grace", &T::kill_grace},
                                  {"activator_call_bound", &T::activator_call_bound},
                                  {"attach_bound", &T::attach_bound},
                                  {"initialize_bound", &T::initialize_bound},
                                  {"detach_bound", &T::detach_bound},
                                  {"exit_bound", &T::exit_bound},
                                  {"run_bound", &T::run_bound},
                                  {"sync_bound", &T::sync_bound},
                                  {"pause_bound", &T::pause_bound},
                                  {"poll_bound", &T::poll_bound},
                                  {"poll_hung_bound", &T::poll_hung_bound},
                                  {"initialize_retry", &T::initialize_retry},
                                  {"activation_settle", &T::activation_settle},
                                  {"activation_retry", &T::activation_retry},
                                  {"after_activation", &T::after_activation},
                                  {"exit_settle", &T::exit_settle},
                                  {"sync_first_wait", &T::sync_first_wait},
                                  {"sync_check_interval", &T::sync_check_interval},
                                  {"sync_block_bound", &T::sync_block_bound}};
  return nim::ApplyTimingOverrides(text, names, timings, error);
}

bool DsmNameLess::operator()(const Nim::DSInfo& a, const Nim::DSInfo& b) const {
  return std::strcmp(a.dsmName.in(), b.dsmName.in()) < 0;
}

DeviceMgr_impl::DeviceMgr_impl(VODudServer& server, ConfigMgr_impl& config, DeviceMgrTimings timings)
    : DeviceMgr_impl(server.orb(), server.naming_context(), &config, std::string(), timings) {}

DeviceMgr_impl::DeviceMgr_impl(CORBA::ORB_ptr orb, CosNaming::NamingContext_ptr naming, ConfigMgr_impl* config,
                               std::string files_folder, DeviceMgrTimings timings)
    : m_orb(CORBA::ORB::_duplicate(orb)),
      m_configMgr(config),
      m_folder(std::move(files_folder)),
      m_timings(timings),
      m_goalsTable(kGoalRecord, 2, "operators' DSM goals",
                   [this](const std::string& text) {
                     ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
                     // Damage met while the file is opened: what it held is
                     // kept until the DSMs that lost their goals are named.
                     if (m_openingGoals && !m_damagedGoals) m_damagedGoals = m_goalsBefore;
                   }),
      m_naming(CosNaming::NamingContext::_duplicate(naming)),
      m_stateAgent(std::make_unique<StateAgentHolder>()) {
  // The messages are logged by string id.
  RegisterAdminTexts();
  // The state agent's requests are told from an operator's by their mark.
  nim::orb::NoteIncomingMarks();
  m_activeSE.rtrName = "";
  m_activeSE.marker = "";
  m_activeSE.server = "";
  m_activeSE.host = "";
  m_activeSE.hostIP = "";
  m_activeSE.configurationID = "";
  m_hostProgram = layout::ProgramsFolder() + "/" + kHostProgram;
  // The file as it stands, kept only when its open meets damage: the
  // names in it tell which DSMs may have lost their goals.
  {
    std::string ignored;
    if (!nim::files::ReadRegularFile(GoalsFile(), &m_goalsBefore, &ignored)) m_goalsBefore.clear();
  }
  m_openingGoals = true;
  m_goalsTable.Open(GoalsFile(), [this](files::RecordTable::Row&& row) {
    Nim::DSMGoalState goal = Nim::DSM_NULL;
    if (row.size() == 2 && (row[0] == kSEGoalRunning ? !row[1].empty() : row[0] == kSEGoalStopped)) {
      m_operatorSEGoal = row[1];
    } else if (row.size() == 2 && !row[1].empty() && DSMGoalFromText(row[0], &goal)) {
      m_operatorGoals[row[1]] = goal;
    } else {
      ConvertMessage(msg::MSG_WARNING, "A record of %s that names no goal is passed over.", GoalsFile().c_str());
    }
  });
  m_openingGoals = false;
  m_goalsBefore.clear();
}

// The registry's references are released too, so that nothing the servant
// held outlives it.
DeviceMgr_impl::~DeviceMgr_impl() {
  // A question to the activator still in flight ends within its own bound.
  if (query_thread_.joinable()) query_thread_.join();
  std::lock_guard<std::recursive_mutex> lock(registry_lock_);
  for (auto& entry : m_registry) CORBA::release(entry.second);
  m_registry.clear();
}

// ---------------------------------------------------------------- registry

CosNaming::NamingContext_ptr DeviceMgr_impl::NamingContext() {
  // Called under resolve_lock_.
  if (CORBA::is_nil(m_naming)) m_naming = nim::orb::RootNamingContext(m_orb.in());
  return m_naming.in();
}

CORBA::Object_ptr DeviceMgr_impl::ResolveName(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(resolve_lock_);
  // The registry lock may be held around this call: it must not wait long.
  nim::orb::ScopedCallTimeout timeout(m_timings.naming_bound);
  return ResolveNameOrReport(m_orb.in(), m_naming, name);
}

Nim::DSMState DeviceMgr_impl::RecordedState(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(registry_lock_);
  Nim::DSInfo key;
  key.dsmName = name.c_str();
  auto it = m_registry.find(key);
  return it == m_registry.end() ? Nim::null : it->first.state;
}

void DeviceMgr_impl::RemoveDSM(const Nim::DSInfo& dsm) {
  std::lock_guard<std::recursive_mutex> lock(registry_lock_);
  m_staleRouter.erase(dsm.dsmName.in());
  m_pollTimedOut.erase(dsm.dsmName.in());
  auto it = m_registry.find(dsm);
  if (it == m_registry.end()) return;
  CORBA::release(it->second);
  m_registry.erase(it);
}

void DeviceMgr_impl::NoteOperatorGoal(const std::string& name, Nim::DSMGoalState goal) {
  if (nim::orb::ServingMarkedRequest() || name.empty()) return;
  try {
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    auto [it, added] = m_operatorGoals.emplace(name, goal);
    if (!added && it->second == goal) return;
    it->second = goal;
    // On disk before the command acts, so that a crash of the service
    // after it cannot bring back the goal it replaced.
    SaveOperatorGoals();
  } catch (const std::exception&) {
    ConvertMessage(msg::MSG_ERROR, "The goal an operator gave DSM %s could not be noted.", name.c_str());
  }
}

void DeviceMgr_impl::NoteOperatorSEGoal(const std::string& engine) {
  if (nim::orb::ServingMarkedRequest()) return;
  try {
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    if (m_operatorSEGoal == engine) return;
    m_operatorSEGoal = engine;
    SaveOperatorGoals();
  } catch (const std::exception&) {
    ConvertMessage(msg::MSG_ERROR, "The sync-engine goal an operator gave could not be noted.");
  }
}

void DeviceMgr_impl::SaveOperatorGoals() {
  std::vector<files::RecordTable::Row> rows;
  rows.reserve(m_operatorGoals.size() + 1);
  for (const auto& [name, goal] : m_operatorGoals) {
    const char* text = DSMGoalText(goal);
    rows.push_back({text != nullptr ? text : DSMGoalText(Nim::DSM_NULL), name});
  }
  if (m_operatorSEGoal) {
    rows.push_back({m_operatorSEGoal->empty() ? kSEGoalStopped : kSEGoalRunning, *m_operatorSEGoal});
  }
  m_goalsTable.Write(rows);
}

DeviceMgr_impl::Registry::iterator DeviceMgr_impl::FindDSM(const std::string& name) {
  Nim::DSInfo key;
  key.dsmName = name.c_str();
  return m_registry.find(key);
}

void DeviceMgr_impl::RecordState(Registry::iterator entry, Nim::DSMState state) {
  // The record is the key: it leaves the map for the change.
  auto node = m_registry.extract(entry);
  node.key().state = state;
  m_registry.insert(std::move(node));
}

Nim::DSM_ptr DeviceMgr_impl::NarrowDSM(CORBA::Object_ptr obj) {
  Pause(m_timings.bind_settle);
  Nim::DSM_var ref;
  try {
    ref = NarrowRemote<Nim::DSM>(obj, m_timings.naming_bound);
  } catch (...) {
    // A host the activator is still starting answers on a second try.
    Pause(m_timings.bind_retry);
    ref = NarrowRemote<Nim::DSM>(obj, m_timings.naming_bound);
  }
  Pause(m_timings.bind_after);
  return ref._retn();
}

Nim::DSMState DeviceMgr_impl::AskState(Nim::DSM_ptr dsm, std::chrono::milliseconds bound) {
  if (CORBA::is_nil(dsm)) return Nim::null;
  try {
    nim::orb::ScopedCallTimeout timeout(bound);
    Nim::StateReporter_var reporter = dsm->GetReporter();
    if (CORBA::is_nil(reporter)) return Nim::null;
    return reporter->GetState();
  } catch (...) {
    return Nim::null;
  }
}

void DeviceMgr_impl::WarnStaleRouter(const std::string& name) {
  ConvertMessage(msg::MSG_WARNING, "DSM %s is attached to a sync engine that is gone: routerError until it is attached to the live one.",
                 name.c_str());
}

void DeviceMgr_impl::MarkRoutersStale() {
  std::vector<std::string> marked;
  {
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    std::vector<std::string> names;
    for (const auto& entry : m_registry) {
      if (WorksWithARouter(entry.first.state)) names.emplace_back(entry.first.dsmName.in());
    }
    for (const std::string& name : names) {
      m_staleRouter.insert(name);
      RecordState(FindDSM(name), Nim::routerError);
    }
    m_attachedRouters.clear();
    m_freshEngineInitialised = true;
    marked = names;
  }
  for (const std::string& name : marked) {
    WarnStaleRouter(name);
    PublishDSMState(name, Nim::routerError);
  }
}

Nim::DSMState DeviceMgr_impl::TakenOnState(const std::string& name, Nim::DSMState reported, bool* stale) {
  *stale = false;
  if (!WorksWithARouter(reported) || !m_freshEngineInitialised || m_attachedRouters.count(name) != 0) return reported;
  m_staleRouter.insert(name);
  *stale = true;
  return Nim::routerError;
}

CORBA::Boolean DeviceMgr_impl::BindDSM(const Nim::DSInfo& dsm) {
  RemoveDSM(dsm);
  const std::string name = dsm.dsmName.in();
  CORBA::Object_var obj = ResolveName(name);
  if (CORBA::is_nil(obj)) return false;
  try {
    Nim::DSM_var ref = NarrowDSM(obj.in());
    if (CORBA::is_nil(ref)) {
      ConvertMessage(msg::MSG_ERROR, IDS_DSM_BIND_FAILED);
      return false;
    }
    // A host that runs already (this service was restarted while it went
    // on) is entered in the state it reports, never taken for one that
    // was just started; one that reports nothing yet is detached. It is
    // asked when the activator runs its server, or (a host started by
    // hand) when an operator meant it to be attached or running.
    Nim::DSInfo entry = dsm;
    entry.state = Nim::detached;
    bool ask = false;
    {
      std::lock_guard<std::recursive_mutex> lock(registry_lock_);
      const auto goal = m_operatorGoals.find(name);
      ask = goal != m_operatorGoals.end() && (goal->second == Nim::DSM_ATTACHED || goal->second == Nim::DSM_RUNNING);
    }
    if (!ask) {
      const ActivatorView view = AskActivator(name, m_timings.naming_bound);
      ask = view.answer == ActivatorView::Answer::kAnswered && view.listed && view.pid > 0;
    }
    if (ask) entry.state = AskState(ref.in(), m_timings.naming_bound);
    if (entry.state == Nim::null || entry.state == Nim::invalid) entry.state = Nim::detached;
    bool stale = false;
    {
      std::lock_guard<std::recursive_mutex> lock(registry_lock_);
      entry.state = TakenOnState(name, entry.state, &stale);
      // Another thread may have bound the name since the removal above.
      auto it = m_registry.find(entry);
      if (it != m_registry.end()) {
        CORBA::release(it->second);
        m_registry.erase(it);
      }
      m_registry.emplace(entry, ref._retn());
      m_everHeld.insert(name);
    }
    if (stale) WarnStaleRouter(name);
    PublishDSMState(name, entry.state);
    return true;
  } catch (const CORBA::SystemException&) {
    ConvertMessage(msg::MSG_ERROR, IDS_DSM_START_ERROR, "CORBA System Error");
  } catch (...) {
    ConvertMessage(msg::MSG_ERROR, IDS_DSM_START_UNKNOWN);
  }
  return false;
}

void DeviceMgr_impl::FormatDSMFailure(const std::string& name, const Nim::DSMFailure& failure, const char* call) {
  const std::string text =
      "DSM " + name + ": " + Formatted("DSMFailure exception: %s, during %s call.", failure.reason.in(), call);
  ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
  RelayFailureText(text);
}

void DeviceMgr_impl::FormatCallFailure(const char* text, const char* call) {
  ConvertMessage(msg::MSG_ERROR, "%s",
                 Formatted("DSM/CORBA call failure: %s, during %s call.", text, call).c_str());
}

void DeviceMgr_impl::RelayFailureText(const std::string& text) {
  Nim::ServiceCB_var callback;
  {
    std::lock_guard<std::mutex> lock(cb_lock_);
    callback = Nim::ServiceCB::_duplicate(m_serviceCB.in());
  }
  if (CORBA::is_nil(callback)) return;
  try {
    nim::orb::ScopedCallTimeout timeout(m_timings.callback_bound);
    callback->RelayMessage(text.c_str());
  } catch (const CORBA::SystemException&) {
    ConvertMessage(msg::MSG_ERROR, IDS_CB_RELAY_CORBA);
  } catch (...) {
    ConvertMessage(msg::MSG_ERROR, IDS_CB_RELAY_UNKNOWN);
  }
}

void DeviceMgr_impl::msg(CORBA::Long msgType, const char* text) {
  // The caller's text is logged as it stands: never read as a format.
  nim::server::LogServerText(static_cast<int>(msgType), text);
}

void DeviceMgr_impl::setStateAgent(Nim::IStateAgent_ptr stateAgent) {
  m_stateAgent->Set(stateAgent);
  ConvertMessage(msg::MSG_TRACE, "%s", "StateAgent callback set OK.");
}

CORBA::Boolean DeviceMgr_impl::isResetFlag() {
  std::lock_guard<std::mutex> lock(reset_lock_);
  return m_resetFlag;
}

void DeviceMgr_impl::setResetFlag() {
  std::lock_guard<std::mutex> lock(reset_lock_);
  m_resetFlag = false;
}

// --------------------------------------------------------------- callback

void DeviceMgr_impl::SetServiceCB(Nim::ServiceCB_ptr callback) {
  if (CORBA::is_nil(callback)) {
    ConvertMessage(msg::MSG_TRACE, IDS_CB_NIL);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(cb_lock_);
    m_serviceCB = Nim::ServiceCB::_duplicate(callback);
  }
  SaveCallbackIOR();
  ConvertMessage(msg::MSG_TRACE, IDS_CB_SET);
}

void DeviceMgr_impl::ReleaseServiceCB() {
  ConvertMessage(msg::MSG_TRACE, IDS_CB_RELEASING);
  {
    std::lock_guard<std::mutex> lock(cb_lock_);
    if (CORBA::is_nil(m_serviceCB)) return;
    m_serviceCB = Nim::ServiceCB::_nil();
  }
  SaveCallbackIOR();
}

void DeviceMgr_impl::PublishDSMState(const std::string& name, Nim::DSMState state) {
  Nim::ServiceCB_var callback;
  {
    std::lock_guard<std::mutex> lock(cb_lock_);
    callback = Nim::ServiceCB::_duplicate(m_serviceCB.in());
  }
  if (CORBA::is_nil(callback)) return;
  std::fprintf(stderr, "Publishing DSM state via Service callback interface...\n");
  try {
    nim::orb::ScopedCallTimeout timeout(m_timings.callback_bound);
    callback->SetState(name.c_str(), state);
  } catch (const CORBA::SystemException&) {
    ConvertMessage(msg::MSG_ERROR, IDS_CB_DSM_STATE_CORBA);
  } catch (...) {
    ConvertMessage(msg::MSG_ERROR, IDS_CB_DSM_STATE_UNKNOWN);
  }
}

void DeviceMgr_impl::PublishSEState(const std::string& name, bool running) {
  Nim::ServiceCB_var callback;
  {
    std::lock_guard<std::mutex> lock(cb_lock_);
    callback = Nim::ServiceCB::_duplicate(m_serviceCB.in());
  }
  if (CORBA::is_nil(callback)) return;
  ConvertMessage(msg::MSG_TRACE, IDS_CB_SE_STATE_PUBLISHING);
  try {
    nim::orb::ScopedCallTimeout timeout(m_timings.callback_bound);
    callback->SetSEState(name.c_str(), running);
  } catch (const CORBA::SystemException&) {
    ConvertMessage(msg::MSG_ERROR, IDS_CB_SE_STATE_CORBA);
  } catch (...) {
    ConvertMessage(msg::MSG_ERROR, IDS_CB_SE_STATE_UNKNOWN);
  }
}

std::string DeviceMgr_impl::CallbackFile() const {
  return m_folder.empty() ? std::string(kCallbackFileName) : m_folder + "/" + kCallbackFileName;
}

std::string DeviceMgr_impl::GoalsFile() const {
  return (m_folder.empty() ? layout::DataFolder() : m_folder) + "/" + kGoalsFileName;
}

std::string DeviceMgr_impl::SyncEngineFile() const {
  return m_folder.empty() ? std::string(kSyncEngineFileName) : m_folder + "/" + kSyncEngineFileName;
}

int DeviceMgr_impl::WriteReferenceFile(const std::string& path, const std::string& content) {
  const std::string aside = path + ".new";
  const int fd = nim::files::OpenForWriting(aside);
  if (fd < 0) return -1;
  int error = 0;
  if (!nim::files::WriteAll(fd, content)) error = errno != 0 ? errno : EIO;
  nim::files::CloseFile(fd);
  if (error == 0 && !nim::files::RenameFile(aside, path)) error = errno != 0 ? errno : EIO;
  if (error != 0) nim::files::RemoveFile(aside);
  return error;
}

void DeviceMgr_impl::SaveCallbackIOR() {
  const std::string path = CallbackFile();
  try {
    // Held while writing, so that the file always ends with the latest registration.
    std::lock_guard<std::mutex> lock(cb_lock_);
    std::string content;
    if (!CORBA::is_nil(m_serviceCB)) {
      CORBA::String_var ior = m_orb->object_to_string(m_serviceCB.in());
      content = ior.in();
    }
    const int error = WriteReferenceFile(path, content);
    if (error < 0) {
      ConvertMessage(msg::MSG_ERROR, IDS_CB_FILE_OPEN);
    } else if (error > 0) {
      ConvertMessage(msg::MSG_ERROR, "CB ior file: %s, error: %d", path.c_str(), error);
    }
  } catch (...) {
    ConvertMessage(msg::MSG_ERROR, IDS_CB_FILE_UNKNOWN);
  }
}

void DeviceMgr_impl::SaveSEIOR() {
  const std::string path = SyncEngineFile();
  try {
    std::lock_guard<std::mutex> file_lock(se_file_lock_);
    std::string content;
    {
      std::lock_guard<std::mutex> lock(se_lock_);
      if (!CORBA::is_nil(m_syncEngine)) {
        CORBA::String_var ior = m_orb->object_to_string(m_syncEngine.in());
        content = std::string(m_activeSE.rtrName.in()) + "|" + ior.in();
      }
    }
    const int error = WriteReferenceFile(path, content);
    if (error < 0) {
      ConvertMessage(msg::MSG_WARNING, IDS_SE_FILE_OPEN);
    } else if (error > 0) {
      ConvertMessage(msg::MSG_WARNING, "SE ior file: %s, error: %d", path.c_str(), error);
    }
  } catch (...) {
    ConvertMessage(msg::MSG_WARNING, IDS_SE_FILE_UNKNOWN);
  }
}

// ------------------------------------------------------------ sync engine

CORBA::Boolean DeviceMgr_impl::StartSyncEngine(const Nim::SEInfo& engine) {
  std::lock_guard<std::mutex> op(se_op_lock_);
  if (engine.rtrName.in()[0] != '\0') NoteOperatorSEGoal(engine.rtrName.in());
  {
    std::lock_guard<std::mutex> lock(se_lock_);
    m_syncEngine = Nim::SyncEngine::_nil();
    m_router = Nim::Router::_nil();
    m_activeSE = engine;
    se_starting_ = true;
    se_started_fresh_ = false;
  }
  struct StartEnds {
    DeviceMgr_impl* self;
    ~StartEnds() {
      std::lock_guard<std::mutex> lock(self->se_lock_);
      self->se_starting_ = false;
    }
  } start_ends{this};
  // The engine's server starts only when asked (manual mode): a call
  // through its name would not start a stopped one. One that runs is left
  // as it is; without an activator the engine is one started by hand, and
  // a failure is logged and the engine looked for all the same.
  // An engine the activator knew as not running and started now is one
  // started afresh: it holds no router yet, and is not asked for one before
  // its Init (it would log that as an error). Whatever else (it ran, no
  // activator, no answer), InitializeSE asks it.
  bool fresh = false;
  if (CORBA::Object_var imr = ImplRepoService(); !CORBA::is_nil(imr)) {
    const ActivatorView view = AskActivator(kSyncEngineServer, m_timings.naming_bound);
    const bool stopped = view.answer == ActivatorView::Answer::kAnswered && view.listed && view.pid == 0;
    try {
      orb::ScopedCallTimeout bound(m_timings.activator_call_bound);
      NimActivator::Administration_var admin = NimActivator::Administration::_narrow(imr);
      if (!CORBA::is_nil(admin)) {
        admin->activate(kSyncEngineServer);
        fresh = stopped;
      }
    } catch (const NimActivator::NotFound&) {
      // Not registered: an engine started otherwise may still be bound.
    } catch (const NimActivator::ActivationFailed& e) {
      ConvertMessage(msg::MSG_WARNING, "The activator could not start the sync engine's server %s: %s",
                     kSyncEngineServer, e.reason.in());
    } catch (const CORBA::Exception& e) {
      ConvertMessage(msg::MSG_WARNING, "The activator could not be asked to start the sync engine's server %s: %s",
                     kSyncEngineServer, e._name());
    }
  }
  try {
    CORBA::Object_var obj = ResolveName(kSyncEngineName);
    if (CORBA::is_nil(obj)) return false;
    Nim::SyncEngine_var found;
    try {
      found = NarrowRemote<Nim::SyncEngine>(obj.in(), m_timings.naming_bound);
    } catch (...) {
      Pause(m_timings.se_retry);
      found = NarrowRemote<Nim::SyncEngine>(obj.in(), m_timings.naming_bound);
    }
    if (CORBA::is_nil(found)) return false;
    std::string name;
    {
      std::lock_guard<std::mutex> lock(se_lock_);
      m_syncEngine = Nim::SyncEngine::_duplicate(found.in());
      se_started_fresh_ = fresh;
      name = m_activeSE.rtrName.in();
    }
    PublishSEState(name, true);
    SaveSEIOR();
    return true;
  } catch (const CORBA::SystemException& ex) {
    ConvertMessage(msg::MSG_ERROR, IDS_SE_START_ERROR, nim::server::CorbaServer::ExceptionToString(ex).c_str());
  } catch (...) {
    ConvertMessage(msg::MSG_ERROR, IDS_SE_START_UNKNOWN);
  }
  return false;
}

CORBA::Boolean DeviceMgr_impl::InitializeSE(const Nim::SEInfo&, const Nim::SeqStr& configuration) {
  std::lock_guard<std::mutex> op(se_op_lock_);
  Nim::SyncEngine_var engine;
  bool started_fresh = false;
  {
    std::lock_guard<std::mutex> lock(se_lock_);
    engine = Nim::SyncEngine::_duplicate(m_syncEngine.in());
    started_fresh = se_started_fresh_;
  }
  if (CORBA::is_nil(engine)) {
    ConvertMessage(msg::MSG_ERROR, IDS_SE_INIT_NOT_STARTED);
    return false;
  }
  try {
    // An engine that holds a router already was initialised and has not
    // stopped since (it hung and went on, or this service was restarted):
    // its router keeps every DSM's registration. The state agent's start
    // of it does not initialise it again; an operator's Activate gives it
    // its configuration anew, and its DSMs stay attached. One this service
    // has just had the activator start is not asked.
    Nim::Router_var held;
    if (!started_fresh) {
      // An engine that does not answer is not taken for one started
      // afresh: whether it holds a router is unknown, the call fails
      // (below) and the next scan asks again.
      nim::orb::ScopedCallTimeout timeout(m_timings.se_call_bound);
      held = engine->GetRouter();
    }
    const bool fresh = CORBA::is_nil(held);
    if (!fresh && nim::orb::ServingMarkedRequest()) {
      ConvertMessage(msg::MSG_TRACE, "%s", "The sync engine runs initialised: it is not initialised again.");
      std::lock_guard<std::mutex> lock(se_lock_);
      m_router = held._retn();
      return true;
    }
    bool initialised;
    {
      nim::orb::ScopedCallTimeout timeout(m_timings.se_init_bound);
      initialised = engine->Init(configuration);
    }
    {
      // Initialised (or refused): from now on it is asked as any other.
      std::lock_guard<std::mutex> lock(se_lock_);
      se_started_fresh_ = false;
    }
    if (!initialised) {
      ConvertMessage(msg::MSG_ERROR, IDS_SE_INIT_FAILED);
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(se_lock_);
      m_router = Nim::Router::_nil();
    }
    // An engine started afresh holds no DSM's registration, whatever its
    // router's reference (the same after a restart): every DSM attached
    // before is attached to an engine that is gone, whoever started this
    // one, and must attach to it for real.
    if (fresh) MarkRoutersStale();
    Nim::Router_var router;
    {
      nim::orb::ScopedCallTimeout timeout(m_timings.se_call_bound);
      router = engine->GetRouter();
    }
    if (CORBA::is_nil(router)) {
      ConvertMessage(msg::MSG_ERROR, IDS_SE_INIT_NO_ROUTER);
      return false;
    }
    std::lock_guard<std::mutex> lock(se_lock_);
    m_router = router._retn();
    return true;
  } catch (const CORBA::SystemException& ex) {
    ConvertMessage(msg::MSG_ERROR, IDS_SE_INIT_ERROR, nim::server::CorbaServer::ExceptionToString(ex).c_str());
  } catch (...) {
    ConvertMessage(msg::MSG_ERROR, IDS_SE_INIT_UNKNOWN);
  }
  return false;
}

CORBA::Boolean DeviceMgr_impl::StopSyncEngine(const Nim::SEInfo& engine) {
  std::lock_guard<std::mutex> op(se_op_lock_);
  NoteOperatorSEGoal("");
  return StopEngine(engine);
}

CORBA::Boolean DeviceMgr_impl::StopEngine(const Nim::SEInfo& engine) {
  Nim::SyncEngine_var current;
  {
    std::lock_guard<std::mutex> lock(se_lock_);
    se_started_fresh_ = false;
    current = Nim::SyncEngine::_duplicate(m_syncEngine.in());
  }
  if (CORBA::is_nil(current)) {
    ConvertMessage(msg::MSG_ERROR, IDS_SE_STOP_NOT_BOUND);
    return false;
  }
  try {
    bool stopped;
    {
      nim::orb::ScopedCallTimeout timeout(m_timings.se_call_bound);
      stopped = current->Stop();
    }
    if (!stopped) return false;
    {
      std::lock_guard<std::mutex> lock(se_lock_);
      m_router = Nim::Router::_nil();
    }
    PublishSEState(engine.rtrName.in(), false);
    {
      // The stopped engine's reference stays until the next start.
      std::lock_guard<std::mutex> lock(se_lock_);
      m_activeSE.rtrName = "";
    }
    SaveSEIOR();
    // Its DSMs work with no router now: none of them is running.
    MarkRoutersStale();
    return true;
  } catch (const CORBA::SystemException& ex) {
    ConvertMessage(msg::MSG_ERROR, IDS_SE_STOP_ERROR, nim::server::CorbaServer::ExceptionToString(ex).c_str());
  } catch (...) {
    ConvertMessage(msg::MSG_ERROR, IDS_SE_STOP_UNKNOWN);
  }
  return false;
}

Nim::SESeq* DeviceMgr_impl::ListActiveSE() {
  Nim::SyncEngine_var engine;
  {
    std::lock_guard<std::mutex> lock(se_lock_);
    engine = Nim::SyncEngine::_duplicate(m_syncEngine.in());
  }
  bool alive = false;
  if (!CORBA::is_nil(engine)) {
    try {
      // The state agent asks on every scan: a hung engine must not hold it.
      nim::orb::ScopedCallTimeout timeout(m_timings.se_call_bound);
      alive = engine->PingSE();
    } catch (...) {
      alive = false;
    }
  }
  Nim::SESeq_var list = new Nim::SESeq;
  list->length(1);
  std::lock_guard<std::mutex> lock(se_lock_);
  list[0] = m_activeSE;
  if (alive) return list._retn();
  list[0].rtrName = "";
  list[0].configurationID = "";
  // Only the engine that did not answer is forgotten: a start under way,
  // or one that bound another engine meanwhile, keeps its name.
  if (!se_starting_ && m_syncEngine.in() == engine.in()) {
    m_activeSE.rtrName = "";
    m_activeSE.configurationID = "";
  }
  return list._retn();
}

char* DeviceMgr_impl::getSEName() {
  std::lock_guard<std::mutex> lock(se_lock_);
  return CORBA::string_dup(m_activeSE.rtrName.in());
}

CORBA::Boolean DeviceMgr_impl::PauseSE(const Nim::SEInfo&) { return false; }
CORBA::Boolean DeviceMgr_impl::ResumeSE(const Nim::SEInfo& engine) { return PauseSE(engine); }

Nim::DSMState DeviceMgr_impl::getCurrentStateEx(const char* dsmName) {
  return RecordedState(dsmName == nullptr ? "" : dsmName);
}

}  // namespace nim::admin
