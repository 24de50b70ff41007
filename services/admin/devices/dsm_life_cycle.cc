// The device manager's DSM life cycle: start a DSM's host and bind it,
// hand it its configuration, attach it to the active sync engine's router,
// run, synchronise, pause, resume, detach and stop it. Every DSM call is
// bounded (DeviceMgrTimings) and made under the registry lock, which is
// therefore never held longer than the largest bound; a blocking
// Synchronize waits for the end of the synchronisation without it.
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "admin/config/config_mgr_impl.h"
#include "admin/devices/device_mgr_impl.h"
#include "orb/call_timeout.h"
#include "orb/request_mark.h"
#include "protocol/messenger.h"
#include "server/corba_server.h"

namespace nim::admin {

// The failure texts of one DSM call, by the kind of failure.
struct DSMCallTexts {
  const char* call;
  const char* timeout;  // null: a time-out is logged as any system exception
  const char* system;   // null: the exception's own text
  const char* unknown;  // anything that is neither a DSMFailure nor a system exception
  const char* unknown_call = nullptr;  // null: `call`
};

namespace {

using protocol::ConvertMessage;
namespace msg = protocol::msg;
using Lock = std::unique_lock<std::recursive_mutex>;

enum LifeCycleTextId : int {
  IDS_NO_ACTIVE_SE = 24008,
  IDS_SE_NOT_ACTIVE = 24009,
  IDS_ATTACH_UNKNOWN_DSM = 24010,
  IDS_DETACH_UNKNOWN_DSM = 24011,
  IDS_SYNC_UNKNOWN_DSM = 24019,
  IDS_SYNC_FAILED = 24020,
  IDS_INIT_UNKNOWN_DSM = 24026,
  IDS_INIT_FAILED = 24027,
  IDS_START_UNKNOWN = 24030,
  IDS_STOP_UNKNOWN_DSM = 24031,
  IDS_PAUSE_UNKNOWN_DSM = 24032,
  IDS_RESUME_UNKNOWN_DSM = 24033,
  IDS_RUN_UNKNOWN_DSM = 24034,
  IDS_SYNC_NO_REFERENCE = 24085,
};

const DSMCallTexts kAttachTexts{"AttachRouter", "DSM timed out.", "CORBA System exception on AttachRouter",
                                "Unknown error attaching DSM in AttachDS().", "Attach"};
const DSMCallTexts kDetachTexts{"Detach", nullptr, "Failure detaching DSM", "Unknown error."};
const DSMCallTexts kSyncTexts{"Sync", "Timeout error while synchronizing.", nullptr, "Unknown error."};
const DSMCallTexts kInitTexts{"Init", "Timeout Error initializing DSM.", "CORBA System error",
                              "Unknown Error initializing DSM."};
const DSMCallTexts kExitTexts{"Shutdown", nullptr, "Failure on call to DSM::Exit", "Unknown failure."};
const DSMCallTexts kPauseTexts{"Pause", nullptr, nullptr, "Unknown error pausing DSM."};
const DSMCallTexts kResumeTexts{"Resume", nullptr, nullptr, "Unknown error resuming DSM."};
const DSMCallTexts kRunTexts{"Run", nullptr, "CORBA System Error", "Unknown error running DSM."};

constexpr char kNeedsShutdown[] = "DSM %s needs to be shutdown before activating. Ignoring Activate request.\n";

void Pause(std::chrono::milliseconds pause) {
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
}

std::string NameOf(const Nim::DSInfo& dsm) { return dsm.dsmName.in() == nullptr ? "" : dsm.dsmName.in(); }

// Notes the goal an operator's command gives the DSM when the command
// returns, whether its step was taken or failed: a goal rises once the
// step was tried, so that a start still on its way is not taken for a DSM
// that was lost. A stop or a detach notes its goal as it begins instead.
class GoalOnReturn {
 public:
  GoalOnReturn(DeviceMgr_impl& mgr, std::string name, Nim::DSMGoalState goal)
      : mgr_(mgr), name_(std::move(name)), goal_(goal) {}
  GoalOnReturn(const GoalOnReturn&) = delete;
  GoalOnReturn& operator=(const GoalOnReturn&) = delete;
  ~GoalOnReturn() {
    if (armed_) mgr_.NoteOperatorGoal(name_, goal_);
  }
  void Cancel() { armed_ = false; }

 private:
  DeviceMgr_impl& mgr_;
  std::string name_;
  Nim::DSMGoalState goal_;
  bool armed_ = true;
};

}  // namespace

void DeviceMgr_impl::ReportDSMCallFailure(const std::string& name, const DSMCallTexts& texts) {
  try {
    throw;
  } catch (const Nim::DSMFailure& failure) {
    FormatDSMFailure(name, failure, texts.call);
  } catch (const CORBA::SystemException& ex) {
    if (texts.timeout != nullptr && orb::IsCallTimeout(ex)) {
      FormatCallFailure(texts.timeout, texts.call);
    } else if (texts.system != nullptr) {
      FormatCallFailure(texts.system, texts.call);
    } else {
      FormatCallFailure(nim::server::CorbaServer::ExceptionToString(ex).c_str(), texts.call);
    }
  } catch (...) {
    FormatCallFailure(texts.unknown, texts.unknown_call != nullptr ? texts.unknown_call : texts.call);
  }
}

void DeviceMgr_impl::RecapturePID(const std::string& name, bool dump_before,
                                  std::chrono::steady_clock::time_point deadline) {
  if (dump_before) DumpPIDMap();
  CapturePID(name, false, deadline);
  DumpPIDMap();
}

// ------------------------------------------------------------------ start

CORBA::Boolean DeviceMgr_impl::StartDS(const Nim::DSInfo& dsmInfo) {
  const std::string name = NameOf(dsmInfo);
  GoalOnReturn goal(*this, name, Nim::DSM_DETACHED);
  bool bound = false;
  try {
    ConvertMessage(msg::MSG_TRACE, "STARTING  DSM: %s", name.c_str());
    if (RecordedState(name) != Nim::null) {
      // Nothing was started: the DSM keeps the goal it had.
      goal.Cancel();
      ConvertMessage(msg::MSG_WARNING, kNeedsShutdown, name.c_str());
      return true;
    }
    ConvertMessage(msg::MSG_TRACE, "%s", "DSM / PID LIST BEFORE DSM Activate:\n");
    DumpPIDMap();
    bound = BindDSM(dsmInfo);
    if (!bound) {
      // Have the activator start the host afresh, then bind once more.
      ActivateViaIMR(name);
      Pause(m_timings.activation_settle);
      ConvertMessage(msg::MSG_WARNING, "%s", "Normal activation failed - retry underway.");
      Pause(m_timings.activation_retry);
      bound = BindDSM(dsmInfo);
    }
    const Nim::DSMState found = bound ? RecordedState(name) : Nim::null;
    if (bound && found != Nim::detached) {
      // The host ran already, with its configuration (this service was
      // restarted while it went on): an Activate takes nothing out of
      // service, and the DSM keeps the goal it had.
      goal.Cancel();
      ConvertMessage(msg::MSG_WARNING, "DSM %s runs already (state %d): nothing was started, its goal is kept.",
                     name.c_str(), static_cast<int>(found));
    }
    if (bound) {
      try {
        CapturePID(name, true);
      } catch (const CORBA::SystemException&) {
        FormatCallFailure("CORBA Failure on call to StateAgent", "Shutdown");
        RemovePID(name);
      } catch (...) {
        FormatCallFailure("Failure on call to StateAgent", "Shutdown");
        RemovePID(name);
      }
    }
    Pause(m_timings.after_activation);
    ConvertMessage(msg::MSG_TRACE, "%s", "DSM / PID LIST AFTER DSM Activate:\n");
    DumpPIDMap();
    CheckPIDMap();
  } catch (...) {
    // Whatever failed on the way, the caller hears whether the DSM is bound.
    ConvertMessage(msg::MSG_ERROR, IDS_START_UNKNOWN);
  }
  return bound;
}

CORBA::Boolean DeviceMgr_impl::StartInitDS(const Nim::DSInfo& dsmInfo) {
  const std::string name = NameOf(dsmInfo);
  try {
    if (RecordedState(name) != Nim::null) {
      ConvertMessage(msg::MSG_WARNING, kNeedsShutdown, name.c_str());
      return true;
    }
    if (m_configMgr == nullptr) return false;
    // The in-process form of GetConfigurationExp: null where a remote caller
    // would get an exception.
    std::string refusal;
    Nim::SeqStr* const fetched = m_configMgr->ExpandedConfiguration(
        dsmInfo.configurationID.in() == nullptr ? "" : dsmInfo.configurationID.in(), Nim::ds, &refusal);
    Nim::SeqStr_var lines = fetched;  // freed on every path
    if (fetched == nullptr) {
      ConvertMessage(msg::MSG_ERROR, "%s", "Unable to retrieve expanded configuration for DSM");
      // A configuration over the expansion's limits: the console hears
      // which limit, not only that the start failed.
      if (!refusal.empty()) RelayFailureText("Unable to retrieve expanded configuration for DSM " + name + ": " + refusal);
      return false;
    }
    if (!StartDS(dsmInfo)) {
      ConvertMessage(msg::MSG_ERROR, "%s", "Unable to start DSM");
      return false;
    }
    if (!InitializeDS(dsmInfo, lines.in())) {
      ConvertMessage(msg::MSG_ERROR, "%s", "Unable to initialize DSM");
      return false;
    }
    return true;
  } catch (...) {
    ConvertMessage(msg::MSG_ERROR, "%s", "Unable to start DSM");
  }
  return false;
}

// ------------------------------------------------------------- initialise

CORBA::Boolean DeviceMgr_impl::InitializeDS(const Nim::DSInfo& dsmInfo, const Nim::SeqStr& configuration) {
  if (InitializeDSM(dsmInfo, configuration)) return true;
  Pause(m_timings.initialize_retry);
  return InitializeDSM(dsmInfo, configuration);
}

CORBA::Boolean DeviceMgr_impl::InitializeDSM(const Nim::DSInfo& dsmInfo, const Nim::SeqStr& configuration) {
  Lock lock(registry_lock_);
  const auto it = FindDSM(NameOf(dsmInfo));
  if (it == m_registry.end()) {
    ConvertMessage(msg::MSG_ERROR, IDS_INIT_UNKNOWN_DSM);
    return false;
  }
  if (CORBA::is_nil(it->second)) return false;
  bool initialised = false;
  try {
    Nim::DataStoreInfo info;
    info.DSID = it->first.dsmName;
    info.ConfigData = configuration;
    orb::ScopedCallTimeout bound(m_timings.initialize_bound);
    initialised = it->second->Initialize(info);
  } catch (...) {
    ReportDSMCallFailure(NameOf(dsmInfo), kInitTexts);
    return false;
  }
  if (!initialised) ConvertMessage(msg::MSG_ERROR, IDS_INIT_FAILED);
  return initialised;
}

// ---------------------------------------------------------- attach, detach

CORBA::Boolean DeviceMgr_impl::AttachDS(const Nim::DSInfo& dsmInfo, const Nim::SEInfo& engine) {
  // An attach of a DSM that is past detached only changes its router: the
  // DSM keeps the goal it had (one meant to run goes on running).
  GoalOnReturn goal(*this, NameOf(dsmInfo), Nim::DSM_ATTACHED);
  bool goal_armed = true;
  switch (RecordedState(NameOf(dsmInfo))) {
    case Nim::null:
    case Nim::detached:
    case Nim::invalid:
      break;
    default:
      goal.Cancel();
      goal_armed = false;
  }
  Nim::Router_var router;
  std::string active;
  {
    std::lock_guard<std::mutex> lock(se_lock_);
    router = Nim::Router::_duplicate(m_router.in());
    active = m_activeSE.rtrName.in();
  }
  if (CORBA::is_nil(router)) {
    ConvertMessage(msg::MSG_ERROR, IDS_NO_ACTIVE_SE);
    return false;
  }
  if (engine.rtrName.in() == nullptr || active != engine.rtrName.in()) {
    ConvertMessage(msg::MSG_ERROR, IDS_SE_NOT_ACTIVE);
    return false;
  }
  const std::string name = NameOf(dsmInfo);
  Lock lock(registry_lock_);
  const auto it = FindDSM(name);
  if (it == m_registry.end()) {
    ConvertMessage(msg::MSG_ERROR, IDS_ATTACH_UNKNOWN_DSM);
    return false;
  }
  if (CORBA::is_nil(it->second)) return false;
  // A DSM that works with the live router it is asked to attach to (a (Re)
  // Attach of a running DSM) is left as it is: the host would take the same
  // router for a new one, break off its work and reconnect its store. Its
  // own state is the evidence, and the answer the console shows.
  const auto held = m_attachedRouters.find(name);
  if (!goal_armed && held != m_attachedRouters.end() && held->second->_is_equivalent(router.in())) {
    Nim::DSMState current = Nim::null;
    try {
      orb::ScopedCallTimeout bound(m_timings.attach_bound);
      // A router that is gone (its engine ended) is no router to work with:
      // the DSM is attached again below, and what that meets is said.
      if (!router->_non_existent()) {
        Nim::StateReporter_var reporter = it->second->GetReporter();
        if (!CORBA::is_nil(reporter)) current = reporter->GetState();
      }
    } catch (...) {
      current = Nim::null;
    }
    switch (current) {
      case Nim::ready:
      case Nim::synchronizing:
      case Nim::running:
      case Nim::paused:
      case Nim::busy:
        RecordState(it, current);
        lock.unlock();
        PublishDSMState(name, current);
        return true;
      default:
        break;  // not working with it after all: attached below
    }
  }
  bool attached = false;
  try {
    orb::ScopedCallTimeout bound(m_timings.attach_bound);
    attached = it->second->AttachRouter(router.in());
  } catch (...) {
    ReportDSMCallFailure(NameOf(dsmInfo), kAttachTexts);
    return false;
  }
  if (attached) {
    m_attachedRouters[name] = Nim::Router::_duplicate(router.in());
    m_staleRouter.erase(name);
    // What the DSM is now: one that was running goes on running with its
    // new router. Ready when it cannot tell.
    Nim::DSMState now = AskState(it->second, m_timings.attach_bound);
    switch (now) {
      case Nim::ready:
      case Nim::synchronizing:
      case Nim::running:
      case Nim::paused:
      case Nim::busy:
        break;
      default:
        now = Nim::ready;
    }
    RecordState(it, now);
    // With the state, so that nobody sees the DSM ready and its goal not.
    if (goal_armed) NoteOperatorGoal(name, Nim::DSM_ATTACHED);
    lock.unlock();
    PublishDSMState(name, now);
    return true;
  }
  // The recorded state stays; the console hears that the DSM is not attached.
  FormatCallFailure("Failing to attach, pumping detached state", "AttachRouter");
  lock.unlock();
  PublishDSMState(name, Nim::detached);
  return false;
}

CORBA::Boolean DeviceMgr_impl::DetachDS(const Nim::DSInfo& dsmInfo, CORBA::Boolean queueAtRouter) {
  NoteOperatorGoal(NameOf(dsmInfo), Nim::DSM_DETACHED);
  return DetachDSM(dsmInfo, queueAtRouter);
}

CORBA::Boolean DeviceMgr_impl::DetachDSM(const Nim::DSInfo& dsmInfo, CORBA::Boolean queueAtRouter) {
  const std::string name = NameOf(dsmInfo);
  Lock lock(registry_lock_);
  const auto it = FindDSM(name);
  if (it == m_registry.end()) {
    ConvertMessage(msg::MSG_ERROR, IDS_DETACH_UNKNOWN_DSM);
    return false;
  }
  if (it->first.state == Nim::invalid || CORBA::is_nil(it->second)) return false;
  try {
    orb::ScopedCallTimeout bound(m_timings.detach_bound);
    it->second->DetachRouter(queueAtRouter);
  } catch (...) {
    ReportDSMCallFailure(NameOf(dsmInfo), kDetachTexts);
    return false;
  }
  RecordState(it, Nim::detached);
  m_staleRouter.erase(name);
  lock.unlock();
  PublishDSMState(name, Nim::detached);
  return true;
}

// ------------------------------------------------------------ synchronise

CORBA::Boolean DeviceMgr_impl::Synchronize(const Nim::DSInfo& dsmInfo, const Nim::SeqStr& types,
                                           CORBA::Boolean fullSync, CORBA::Boolean block) {
  const std::string name = NameOf(dsmInfo);
  const auto began = std::chrono::steady_clock::now();
  orb::ScopedCallTimeout bound(m_timings.sync_bound);
  ConvertMessage(msg::MSG_TRACE, "%s", block ? "Synchronize with block on." : "Synchronize with block off.");
  try {
    {
      Lock lock(registry_lock_);
      const auto it = FindDSM(name);
      if (it == m_registry.end()) {
        ConvertMessage(msg::MSG_ERROR, IDS_SYNC_UNKNOWN_DSM);
        return false;
      }
      switch (it->first.state) {
        case Nim::null:
        case Nim::invalid:
          ConvertMessage(msg::MSG_WARNING, "%s", "DSM is invalid or null and cannot synchronize.");
          return false;
        case Nim::synchronizing:
        case Nim::busy:
          ConvertMessage(msg::MSG_WARNING, "%s", "DSM is busy and cannot synchronize.");
          return false;
        default:
          break;
      }
      if (CORBA::is_nil(it->second)) {
        ConvertMessage(msg::MSG_ERROR, IDS_SYNC_NO_REFERENCE);
        return false;
      }
      if (!it->second->Sync(types, fullSync)) {
        ConvertMessage(msg::MSG_ERROR, IDS_SYNC_FAILED);
        return false;
      }
    }
    return !block || WaitForSyncEnd(name);
  } catch (...) {
    ReportDSMCallFailure(NameOf(dsmInfo), kSyncTexts);
  }
  try {
    // Within the bound of the whole operation.
    RecapturePID(name, true, began + m_timings.sync_bound);
  } catch (...) {
    // The failure is logged already; the pid map stays as it was.
  }
  return false;
}

void DeviceMgr_impl::CancelWaits() {
  {
    std::lock_guard<std::mutex> lock(wait_lock_);
    waits_cancelled_ = true;
  }
  wait_signal_.notify_all();
}

bool DeviceMgr_impl::PauseUnlessCancelled(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(wait_lock_);
  return wait_signal_.wait_for(lock, pause, [this] { return waits_cancelled_; });
}

bool DeviceMgr_impl::WaitForSyncEnd(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + m_timings.sync_block_bound;
  if (PauseUnlessCancelled(m_timings.sync_first_wait)) return false;
  for (;;) {
    if (PauseUnlessCancelled(m_timings.sync_check_interval)) {
      ConvertMessage(msg::MSG_WARNING, "DSM %s: no longer waiting for the end of its synchronisation (shutting down).",
                     name.c_str());
      return false;
    }
    // The DSM is asked without the registry lock: a caller that waits for
    // a long synchronisation holds no other operation.
    Nim::DSM_var dsm;
    {
      Lock lock(registry_lock_);
      const auto it = FindDSM(name);
      if (it == m_registry.end()) {
        ConvertMessage(msg::MSG_WARNING, "%s", "DSM no longer found in blocking check - reverting to no block mode");
        return true;
      }
      if (CORBA::is_nil(it->second)) {
        ConvertMessage(msg::MSG_WARNING, "%s", "DSM no longer valid in blocking check - reverting to no block mode");
        return true;
      }
      dsm = Nim::DSM::_duplicate(it->second);
    }
    Nim::StateReporter_var reporter = dsm->GetReporter();
    if (CORBA::is_nil(reporter)) return true;
    const Nim::DSMState state = reporter->GetState();
    if (state != Nim::synchronizing && state != Nim::busy) return true;
    // A DSM that never leaves synchronizing must not hold the caller (and
    // the scheduler behind it) for ever.
    if (std::chrono::steady_clock::now() >= deadline) {
      ConvertMessage(msg::MSG_WARNING, "DSM %s still synchronizing after %lld s - no longer waiting.", name.c_str(),
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::seconds>(m_timings.sync_block_bound).count()));
      return false;
    }
  }
}

// ------------------------------------------------------ run, pause, resume

CORBA::Boolean DeviceMgr_impl::RunDS(const Nim::DSInfo& dsmInfo) {
  const std::string name = NameOf(dsmInfo);
  GoalOnReturn goal(*this, name, Nim::DSM_RUNNING);
  Lock lock(registry_lock_);
  const auto it = FindDSM(name);
  if (it == m_registry.end()) {
    ConvertMessage(msg::MSG_ERROR, IDS_RUN_UNKNOWN_DSM);
    return false;
  }
  if (CORBA::is_nil(it->second)) return false;
  bool running = false;
  try {
    orb::ScopedCallTimeout bound(m_timings.run_bound);
    running = it->second->Run();
  } catch (...) {
    ReportDSMCallFailure(NameOf(dsmInfo), kRunTexts);
    return false;
  }
  if (running) RecordState(it, Nim::running);
  // With the state, so that nobody sees the DSM running and its goal not.
  NoteOperatorGoal(name, Nim::DSM_RUNNING);
  // A refused Run leaves the recorded state, and that is what the console hears.
  const Nim::DSMState published = running ? Nim::running : it->first.state;
  lock.unlock();
  PublishDSMState(name, published);
  return running;
}

CORBA::Boolean DeviceMgr_impl::PauseDS(const Nim::DSInfo& dsmInfo) { return PauseOrResume(dsmInfo, true); }

CORBA::Boolean DeviceMgr_impl::ResumeDS(const Nim::DSInfo& dsmInfo) { return PauseOrResume(dsmInfo, false); }

CORBA::Boolean DeviceMgr_impl::PauseOrResume(const Nim::DSInfo& dsmInfo, bool pause) {
  Lock lock(registry_lock_);
  const auto it = FindDSM(NameOf(dsmInfo));
  if (it == m_registry.end()) {
    ConvertMessage(msg::MSG_ERROR, pause ? IDS_PAUSE_UNKNOWN_DSM : IDS_RESUME_UNKNOWN_DSM);
    return false;
  }
  // An entry whose detach failed holds no reference: there is nobody to ask.
  if (CORBA::is_nil(it->second)) return false;
  bool done = false;
  try {
    orb::ScopedCallTimeout bound(m_timings.pause_bound);
    done = pause ? it->second->Pause() : it->second->Resume();
  } catch (...) {
    ReportDSMCallFailure(NameOf(dsmInfo), pause ? kPauseTexts : kResumeTexts);
    return false;
  }
  if (done) RecordState(it, pause ? Nim::paused : Nim::running);
  return done;
}

// ------------------------------------------------------------------- stop

CORBA::Boolean DeviceMgr_impl::StopDS(const Nim::DSInfo& dsmInfo) {
  const std::string name = NameOf(dsmInfo);
  // Noted before anything stops, so that nobody takes the DSM going down
  // for one to bring back.
  NoteOperatorGoal(name, Nim::DSM_NULL);
  ConvertMessage(msg::MSG_TRACE, "STOPPING DSM: %s", name.c_str());
  CheckPIDMap();
  ConvertMessage(msg::MSG_TRACE, "%s", "DSM / PID LIST BEFORE DSM Shutdown:\n");
  DumpPIDMap();

  Lock lock(registry_lock_);
  auto it = FindDSM(name);
  if (it == m_registry.end()) {
    ConvertMessage(msg::MSG_ERROR, IDS_STOP_UNKNOWN_DSM);
    return false;
  }
  if (it->first.state == Nim::invalid || CORBA::is_nil(it->second)) {
    ConvertMessage(msg::MSG_WARNING, "%s", "DSM is invalid...eliminating it from map");
    RemoveDSM(dsmInfo);
    // True only once its host has ended.
    return ShutdownProcess(name);
  }
  // The state agent stops a DSM only to bring it back to its goal: its
  // changes wait at the router for the host that follows. An operator's stop
  // lets them go, and the router marks the DSM for a full synchronisation
  // when any were waiting.
  const bool keep_queue = nim::orb::ServingMarkedRequest();
  if (!DetachDSM(dsmInfo, keep_queue)) {
    // A host that does not even detach is hung, or gone: it is ended now,
    // not at a second stop. Its registration at the router stays, so its
    // changes wait there for the next host.
    ConvertMessage(msg::MSG_WARNING, "DSM %s did not detach: its host is ended.", name.c_str());
    RemoveDSM(dsmInfo);
    // True only once its host has ended.
    return ShutdownProcess(name);
  }
  orb::ScopedCallTimeout bound(m_timings.exit_bound);
  it = FindDSM(name);
  if (it == m_registry.end()) {
    ConvertMessage(msg::MSG_ERROR, IDS_STOP_UNKNOWN_DSM);
    return false;
  }
  if (CORBA::is_nil(it->second)) return false;
  bool host_ended = false;
  try {
    it->second->Exit();
    RemoveDSM(dsmInfo);
    Pause(m_timings.exit_settle);
    host_ended = ShutdownProcess(name);
  } catch (...) {
    // The DSM goes and its host is ended just the same.
    RemoveDSM(dsmInfo);
    ShutdownProcess(name);
    ReportDSMCallFailure(NameOf(dsmInfo), kExitTexts);
    return false;
  }
  lock.unlock();
  PublishDSMState(name, Nim::null);
  ConvertMessage(msg::MSG_TRACE, "%s", "DSM / PID LIST AFTER DSM Shutdown:\n");
  DumpPIDMap();
  CheckPIDMap();
  return host_ended;
}

}  // namespace nim::admin
