// Validation of DSMs and of the sync engine, and the realisation of goals
// through the administration service.

#include "configtext/ini_config.h"
#include "orb/call_timeout.h"
#include "tervak.h"

namespace nim::tervak {
namespace {

using Lock = std::recursive_timed_mutex;

// A DSInfo that carries only the DSM's name.
Nim::DSInfo NameOnlyInfo(const std::string& name) {
  Nim::DSInfo info;
  info.dsmName = name.c_str();
  info.dsmType.typeName = "";
  info.dsmType.protocol.length(0);
  info.state = Nim::null;
  info.host = info.hostIP = info.marker = info.server = "";
  info.hostLocation = info.configurationID = info.deviceName = info.deviceLocation = "";
  info.attached = false;
  info.autorun = false;
  return info;
}

Nim::SEInfo EngineInfo(const std::string& name, const std::string& configurationID) {
  Nim::SEInfo info;
  info.rtrName = name.c_str();
  info.marker = info.server = info.host = info.hostIP = "";
  info.configurationID = configurationID.c_str();
  return info;
}

}  // namespace

bool TERVAK::Guarded(const char* on_timeout, const char* on_corba, const char* on_other,
                     const std::function<void()>& call) {
  try {
    call();
    return true;
  } catch (const CORBA::SystemException& ex) {
    Print(on_timeout != nullptr && nim::orb::IsCallTimeout(ex) ? on_timeout : on_corba);
  } catch (...) {
    Print(on_other);
  }
  return false;
}

void TERVAK::validateDSMState(const std::vector<std::string>& checkList) {
  for (const std::string& name : checkList) {
    Print("Validating state for: " + name);
    Nim::DSMGoalState goal = GetDSMGoal(name);
    if (goal == Nim::DSM_NULL) {
      std::lock_guard<std::mutex> hold(busy_lock_);
      busy_scans_.erase(name);
      continue;
    }
    Nim::DSMState state = GetActualState(name);
    Print("Actual state for " + name + ": " + StateToText(state));
    // A host that stays busy is hung: after a few scans it is realised like
    // one that does not answer at all. So is one meant to be detached that
    // says null: an operator's start has bound it and not yet given it its
    // configuration, and may still be at it.
    const bool unconfigured = state == Nim::null && goal == Nim::DSM_DETACHED;
    {
      std::lock_guard<std::mutex> hold(busy_lock_);
      if (state == Nim::busy || unconfigured) {
        if (++busy_scans_[name] < kBusyScansBeforeInvalid) continue;
        busy_scans_.erase(name);
        state = Nim::invalid;
      } else {
        busy_scans_.erase(name);
      }
    }
    // A DSM whose engine is gone (stopped, or started afresh by anyone)
    // says it runs: the service knows it is attached to no live engine.
    if (state == Nim::ready || state == Nim::synchronizing || state == Nim::running || state == Nim::paused) {
      if (RecordedState(name) == Nim::routerError) state = Nim::routerError;
    }
    bool acceptable = IsAcceptable(state, goal);
    if (acceptable && recovering()) {
      Print("Re-aquainting DSM to VODUD");
      try {
        Nim::DeviceMgr_var device = DeviceMgrRef();
        device->StartDS(NameOnlyInfo(name));
        Nim::DSInfoSeq_var polled = device->PollDevices();
      } catch (...) {
        // Only a courtesy to a restarted service; the next scan tries again.
      }
    }
    if (acceptable) {
      Print(name + " state deemed acceptable.");
      // Brought up by an earlier scan whose Run or auto-sync went wrong
      // after the DSM ran: its auto-sync is started now.
      if (goal == Nim::DSM_RUNNING && state == Nim::running) AutoSyncIfOwed(name);
      continue;
    }
    if (GoalChangedByOperator(name, goal)) continue;
    {
      std::lock_guard<std::mutex> hold(undefined_lock_);
      undefined_.erase(name);
    }
    if (!RealizeFromState(name, goal, state)) {
      // A goal for a DSM that no definition names (a damaged goals file, a
      // definition deleted) could never be realised: it goes, rather than
      // being tried again at every scan.
      if (KnownUndefined(name)) {
        DropUndefinedGoal(name, goal);
        continue;
      }
      // The goal stays: the next scan tries again.
      Print("TERVAK: Unable to realize goal state on: " + name);
    }
  }
}

// The list is read after the DSM was asked for its state, so an operator's
// stop or start given meanwhile is seen before the agent undoes it. The
// list names only goals operators gave, never states, so a DSM it does not
// name keeps its goal.
bool TERVAK::GoalChangedByOperator(const std::string& name, Nim::DSMGoalState goal) {
  Nim::DeviceMgr_var device = DeviceMgrRef();
  Nim::DSInfoSeq_var list;
  if (!Guarded(nullptr, "CORBA error trying to PollDevicesLite", "Unknown error trying to PollDevicesLite",
               [&] { list = device->PollDevicesLite(); }) ||
      list.operator->() == nullptr) {
    LogMessage(2, "TERVAK: the goals the operators gave could not be read again; " + name +
                      " is left as it is until the next scan.");
    return true;
  }
  for (CORBA::ULong i = 0; i < list->length(); ++i) {
    if (name != list[i].dsmName.in()) continue;
    const Nim::DSMGoalState given = StateToGoal(list[i].state);
    if (given == goal) return false;
    LogMessage(0, "TERVAK: an operator gave " + name + " the goal " + GoalToText(given) +
                      " since this scan read the goals; it is left as it is.");
    SetDSMGoal(name, given);
    return true;
  }
  return false;
}

bool TERVAK::KnownUndefined(const std::string& name) {
  std::lock_guard<std::mutex> hold(undefined_lock_);
  return undefined_.count(name) != 0;
}

void TERVAK::DropUndefinedGoal(const std::string& name, Nim::DSMGoalState goal) {
  const std::string text = "TERVAK: no DSM definition names " + name + ": its goal " + GoalToText(goal) + " is dropped.";
  Print(text);
  LogMessage(2, text);
  {
    std::lock_guard<Lock> hold(goal_lock_);
    dsm_goals_.erase(name);
  }
  {
    std::lock_guard<std::mutex> hold(busy_lock_);
    busy_scans_.erase(name);
  }
  AutoSyncSettled(name);
  std::lock_guard<std::mutex> hold(undefined_lock_);
  undefined_.erase(name);
}

bool TERVAK::RealizeGoal(const std::string& name, Nim::DSMGoalState goal) {
  switch (goal) {
    case Nim::DSM_NULL:
      return realizeNull(name);
    case Nim::DSM_DETACHED:
      return realizeDetached(name);
    case Nim::DSM_ATTACHED:
      return realizeAttached(name);
    case Nim::DSM_RUNNING:
      return realizeRunning(name);
    default:
      return false;
  }
}

bool TERVAK::RealizeFromState(const std::string& name, Nim::DSMGoalState goal, Nim::DSMState state) {
  if (goal == Nim::DSM_RUNNING) return RealizeRunningFrom(name, state);
  // Attached to an engine that is gone: given the live one's router, with
  // the configuration it holds.
  if (goal == Nim::DSM_ATTACHED && state == Nim::routerError && AttachToActiveEngine(name)) {
    LogMessage(0, "TERVAK: attached state achieved");
    return true;
  }
  if (goal == Nim::DSM_ATTACHED) return RealizeAttachedFrom(name, state);
  return RealizeGoal(name, goal);
}

bool TERVAK::realizeNull(const std::string& name) {
  bool stopped = false;
  Nim::DeviceMgr_var device = DeviceMgrRef();
  Guarded("CORBA Timeout trying to realizeNull", "CORBA error trying to realizeNull",
          "Unknown error trying to realizeNull", [&] { stopped = device->StopDS(NameOnlyInfo(name)); });
  if (stopped) {
    LogMessage(0, "TERVAK: null state achieved");
    return true;
  }
  LogMessage(3, "TERVAK: failed to achieve null state: " + name);
  return false;
}

bool TERVAK::realizeDetached(const std::string& name) {
  Nim::DSMState state = Nim::null;
  Guarded("CORBA Timeout trying to realizeDetached", "CORBA error trying to realizeDetached",
          "Unknown error trying to realizeDetached", [&] { state = GetActualState(name); });
  if (state == Nim::detached) return true;
  // A DSM no definition names is not touched (nor stopped): its goal goes.
  Nim::DSInfo definition;
  if (!FindDefinedDS(name, definition)) return false;
  if (!realizeNull(name)) LogMessage(3, "TERVAK: failed to achieve null state: detaching context");
  if (!ActivateAndInit(name, &definition)) {
    LogMessage(3, "TERVAK: failed to achieve detached state");
    return false;
  }
  LogMessage(0, "TERVAK: detached state achieved");
  return true;
}

bool TERVAK::realizeAttached(const std::string& name) { return RealizeAttachedFrom(name, Nim::invalid); }

// A host that answers null runs and holds nothing yet (the activator
// started it for a call through its reference, a console's Refresh): it is
// given its configuration where it runs. Stopping it first would only have
// a second host started for the DSM in its place.
bool TERVAK::RealizeAttachedFrom(const std::string& name, Nim::DSMState state) {
  // A DSM no definition names is not touched (nor stopped): its goal goes.
  Nim::DSInfo definition;
  if (!FindDefinedDS(name, definition)) return false;
  if (state != Nim::null && !realizeNull(name)) {
    LogMessage(3, "TERVAK: failed to achieve attached null state: attach context");
  }
  if (!ActivateAndInit(name, &definition)) {
    LogMessage(3, "TERVAK: failed to activate and init: attach context");
    if (!ActivateAndInit(name)) {
      LogMessage(3, "TERVAK: failed to activate and init(2nd try): attach context");
      return false;
    }
  }
  if (!AttachToActiveEngine(name)) {
    LogMessage(3, "TERVAK: failed to achieve attached state");
    return false;
  }
  LogMessage(0, "TERVAK: attached state achieved");
  return true;
}

bool TERVAK::AttachToActiveEngine(const std::string& name) {
  Nim::DeviceMgr_var device = DeviceMgrRef();
  std::string engine;
  Guarded(nullptr, "CORBA error trying to getSEName", "Unknown error trying to getSEName", [&] {
    CORBA::String_var got = device->getSEName();
    if (got.in() != nullptr) engine = got.in();
  });
  bool attached = false;
  Guarded("CORBA Timeout trying to attach", "CORBA error trying to AttachDS", "Unknown error trying to AttachDS",
          [&] { attached = device->AttachDS(NameOnlyInfo(name), EngineInfo(engine, "")); });
  return attached;
}

bool TERVAK::RunDSM(const std::string& name, bool* raised) {
  Nim::DeviceMgr_var device = DeviceMgrRef();
  bool ran = false;
  *raised = !Guarded("CORBA Timeout trying to run DSM", "CORBA error trying to RunDS",
                     "Unknown error trying to RunDS", [&] { ran = device->RunDS(NameOnlyInfo(name)); });
  return ran;
}

bool TERVAK::realizeRunning(const std::string& name) {
  Nim::DSMState state = Nim::null;
  Guarded("CORBA Timeout trying to get current state", "CORBA error trying to realize Running",
          "Unknown error trying to realize Running", [&] { state = GetActualState(name); });
  return RealizeRunningFrom(name, state);
}

bool TERVAK::ResumeRunning(const std::string& name, Nim::DSMState state) {
  Nim::DeviceMgr_var device = DeviceMgrRef();
  bool raised = false;
  switch (state) {
    case Nim::ready:
      return RunDSM(name, &raised);
    case Nim::paused: {
      bool resumed = false;
      Guarded("CORBA Timeout trying to resume DSM", "CORBA error trying to ResumeDS",
              "Unknown error trying to ResumeDS", [&] { resumed = device->ResumeDS(NameOnlyInfo(name)); });
      return resumed;
    }
    case Nim::routerError: {
      if (!AttachToActiveEngine(name)) return false;
      // Given a new router, a DSM comes back to the state it had: one that
      // was running runs on, and is not run again.
      const Nim::DSMState now = GetActualState(name);
      if (IsAcceptable(now, Nim::DSM_RUNNING)) return true;
      return RunDSM(name, &raised);
    }
    default:
      return false;
  }
}

Nim::DSMState TERVAK::RecordedState(const std::string& name) {
  Nim::DeviceMgr_var device = DeviceMgrRef();
  Nim::DSMState recorded = Nim::null;
  Guarded(nullptr, "CORBA error trying to getCurrentStateEx", "Unknown error trying to getCurrentStateEx",
          [&] { recorded = device->getCurrentStateEx(name.c_str()); });
  return recorded;
}


// A DSM that is ready, paused or lost its router still holds changes it has
// not delivered; stopping its host would throw them away, so it is taken on
// from where it stands and restarted only when that fails.
bool TERVAK::RealizeRunningFrom(const std::string& name, Nim::DSMState state) {
  if (IsAcceptable(state, Nim::DSM_RUNNING)) {
    LogMessage(0, "TERVAK: already running - recovery not needed.");
    return true;
  }
  if (state == Nim::ready || state == Nim::paused || state == Nim::routerError) {
    if (ResumeRunning(name, state)) {
      LogMessage(0, "TERVAK: running state achieved");
      AutoSyncIfOwed(name);
      return true;
    }
    if (state == Nim::routerError) {
      // A DSM whose engine is gone is attached to the live one, never
      // restarted for it: a new host would need the same attach. While no
      // engine is ready for it (none runs, or one is still being started
      // and initialised) it waits for the next scan.
      LogMessage(2, "TERVAK: " + name + " could not be attached to a live sync engine; it is tried again at the next scan.");
      return false;
    }
    LogMessage(2, "TERVAK: could not take " + name + " on from " + StateToText(state) + ", restarting it.");
  }
  // From here the DSM is brought up afresh: it owes its auto-sync until one
  // is started, however this scan ends.
  OweAutoSync(name);
  if (!RealizeAttachedFrom(name, state)) {
    LogMessage(3, "TERVAK: failed to achieve attached state: running context");
    return false;
  }
  bool raised = false;
  bool ran = RunDSM(name, &raised);
  if (raised) return false;
  if (!ran) {
    LogMessage(3, "TERVAK: failed to achieve running state");
    return false;
  }
  LogMessage(0, "TERVAK: running state achieved");
  AutoSyncIfOwed(name);
  return true;
}

void TERVAK::OweAutoSync(const std::string& name) {
  std::lock_guard<std::mutex> hold(autosync_lock_);
  autosync_owed_[name] = 0;
}

bool TERVAK::OwesAutoSync(const std::string& name) {
  std::lock_guard<std::mutex> hold(autosync_lock_);
  return autosync_owed_.count(name) != 0;
}

void TERVAK::AutoSyncIfOwed(const std::string& name) {
  if (!OwesAutoSync(name)) return;
  if (!AutoSync(name)) LogMessage(2, "TERVAK: auto-sync not completed, see log for details.");
}

void TERVAK::AutoSyncSettled(const std::string& name) {
  std::lock_guard<std::mutex> hold(autosync_lock_);
  autosync_owed_.erase(name);
}

void TERVAK::AutoSyncNotStarted(const std::string& name, const std::string& types) {
  int tries = 0;
  {
    std::lock_guard<std::mutex> hold(autosync_lock_);
    tries = ++autosync_owed_[name];
    if (tries >= kAutoSyncTries) autosync_owed_.erase(name);
  }
  if (tries >= kAutoSyncTries) {
    LogMessage(3, "TERVAK: the auto-sync of " + name + " did not start in " + std::to_string(tries) +
                      " tries; it is not tried again until the agent brings the DSM up anew. Its types" +
                      (types.empty() ? std::string() : " (" + types + ")") +
                      " stay out of synchronisation until an operator synchronises them.");
    return;
  }
  LogMessage(2, "TERVAK: the auto-sync of " + name + " is tried again at the next scan that finds it running (try " +
                    std::to_string(tries) + " of " + std::to_string(kAutoSyncTries) + ").");
}

bool TERVAK::ActivateAndInit(const std::string& name) { return ActivateAndInit(name, nullptr); }

bool TERVAK::ActivateAndInit(const std::string& name, const Nim::DSInfo* defined) {
  Nim::DSInfo info;
  if (defined != nullptr) {
    info = *defined;
  } else if (!FindDefinedDS(name, info)) {
    return false;
  }
  Nim::DeviceMgr_var device = DeviceMgrRef();
  Nim::ConfigMgr_var config = ConfigMgrRef();
  bool started = false;
  Guarded("CORBA Timeout trying to activate", "CORBA error trying to StartDS", "Unknown error trying to StartDS",
          [&] { started = device->StartDS(info); });
  Sleep(options_.timings.activate_pause);
  if (!started) return false;
  Nim::SeqStr_var lines;
  Guarded("CORBA Timeout trying to get configuration", "CORBA error trying to GetConfigurationExp",
          "Unknown error trying to GetConfigurationExp",
          [&] { lines = config->GetConfigurationExp(info.configurationID.in(), Nim::ds); });
  if (lines.operator->() == nullptr || lines->length() == 0) return false;
  bool initialised = false;
  Guarded("CORBA Timeout trying to init", "CORBA error trying to InitializeDS", "Unknown error trying to InitializeDS",
          [&] { initialised = device->InitializeDS(info, lines.in()); });
  return initialised;
}

bool TERVAK::FindDefinedDS(const std::string& name, Nim::DSInfo& info) {
  Nim::ConfigMgr_var config = ConfigMgrRef();
  Nim::DSInfoSeq_var defined;
  if (!Guarded(nullptr, "CORBA error trying to ListDefinedDS", "Unknown error trying to ListDefinedDS",
               [&] { defined = config->ListDefinedDS(); })) {
    return false;
  }
  if (defined.operator->() == nullptr) return false;
  for (CORBA::ULong i = 0; i < defined->length(); ++i) {
    if (name == defined[i].dsmName.in()) {
      info = defined[i];
      std::lock_guard<std::mutex> hold(undefined_lock_);
      undefined_.erase(name);
      return true;
    }
  }
  std::lock_guard<std::mutex> hold(undefined_lock_);
  undefined_.insert(name);
  return false;
}

// Answers true only when the service took the synchronisation. A DSM whose
// configuration names no types owes none; one the service refused, or that
// could not be asked, still owes it (see AutoSyncNotStarted).
bool TERVAK::AutoSync(const std::string& name) {
  Nim::DSInfo info;
  if (!FindDefinedDS(name, info)) {
    LogMessage(2, "TERVAK: could not auto-sync: no DSM info.");
    // A DSM no definition names has nothing to synchronise; its goal goes.
    if (KnownUndefined(name)) {
      AutoSyncSettled(name);
    } else {
      AutoSyncNotStarted(name, "");
    }
    return false;
  }
  const auto notStarted = [&](const char* printed) {
    if (printed != nullptr) Print(printed);
    AutoSyncNotStarted(name, "");
    return false;
  };
  Nim::ConfigMgr_var config = ConfigMgrRef();
  Nim::SeqStr_var lines;
  try {
    lines = config->GetConfigurationExp(info.configurationID.in(), Nim::ds);
  } catch (const CORBA::SystemException&) {
    LogMessage(2, "TERVAK: could not auto-sync: CORBA call failed.");
    return notStarted("CORBA error trying to GetConfigurationExp");
  } catch (...) {
    LogMessage(2, "TERVAK: could not auto-sync: unknown exception.");
    return notStarted("Unknown error trying to GetConfigurationExp");
  }
  if (lines.operator->() == nullptr) {
    LogMessage(2, "TERVAK: could not auto-sync: failed to get config.");
    return notStarted("CORBA error trying to GetConfigurationExp");
  }
  if (lines->length() == 0) {
    LogMessage(2, "TERVAK: could not auto-sync: configuration is empty.");
    return notStarted(nullptr);
  }
  std::vector<std::string> text;
  text.reserve(lines->length());
  for (CORBA::ULong i = 0; i < lines->length(); ++i) text.emplace_back(lines[i].in());
  nim::CIniConfig parsed(text, "temp");
  nim::CIniSection section;
  if (!parsed.GetSection("autosync", section)) {
    LogMessage(0, "TERVAK: did not auto-sync: no autosync specified.");
    AutoSyncSettled(name);
    return false;
  }
  std::vector<std::string> types = section.GetValues();
  if (types.empty()) {
    LogMessage(0, "TERVAK: did not auto-sync: no types specified.");
    AutoSyncSettled(name);
    return false;
  }
  Nim::SeqStr request;
  request.length(static_cast<CORBA::ULong>(types.size()));
  std::string named;
  for (CORBA::ULong i = 0; i < request.length(); ++i) {
    request[i] = types[i].c_str();
    named += (named.empty() ? "" : ", ") + types[i];
  }
  Nim::DeviceMgr_var device = DeviceMgrRef();
  bool taken = false;
  try {
    taken = device->Synchronize(info, request, false, false);
    if (!taken) LogMessage(2, "TERVAK: auto-sync refused by the administration service: " + name);
  } catch (const CORBA::SystemException&) {
    LogMessage(3, "TERVAK: did not auto-sync: sync call failed - CORBA error.");
  } catch (...) {
    LogMessage(3, "TERVAK: did not auto-sync: sync call failed - unknown.");
  }
  if (!taken) {
    AutoSyncNotStarted(name, named);
    return false;
  }
  AutoSyncSettled(name);
  return true;
}

void TERVAK::validateSEState() {
  std::string engine;
  {
    std::lock_guard<Lock> goal_hold(se_goal_lock_);
    std::lock_guard<Lock> actual_hold(se_actual_lock_);
    // An engine found running is never taken as the goal: only an
    // operator's command (or the goals file) gives one.
    if (se_goal_ == se_actual_) return;
    // A goal that is not meant to run, or names no engine, starts nothing.
    if (!se_goal_.running || se_goal_.name.empty()) return;
    engine = se_goal_.name;
  }
  // A goal for an engine that no definition names is dropped: a definition
  // an operator deleted is a stop.
  if (EngineUndefined(engine)) {
    const std::string text = "TERVAK: no sync-engine definition names " + engine + ": its goal is dropped.";
    Print(text);
    LogMessage(2, text);
    std::lock_guard<Lock> goal_hold(se_goal_lock_);
    if (se_goal_.name == engine) se_goal_ = SERecord{};
    return;
  }
  // The DSMs attached to an engine that is gone are attached to the new one
  // by the DSM validation that follows: the service records them as having
  // lost their router, whoever started the engine.
  if (!StartSE()) LogMessage(3, "TERVAK: failed to achieve SE goal state: " + engine);
}

bool TERVAK::EngineUndefined(const std::string& engine) {
  Nim::ConfigMgr_var config = ConfigMgrRef();
  Nim::SESeq_var defined;
  if (!Guarded(nullptr, "CORBA error trying to ListDefinedSE", "Unknown error trying to ListDefinedSE",
               [&] { defined = config->ListDefinedSE(); }) ||
      defined.operator->() == nullptr) {
    return false;  // not known: the goal stays
  }
  for (CORBA::ULong i = 0; i < defined->length(); ++i) {
    if (engine == defined[i].rtrName.in()) return false;
  }
  return true;
}

bool TERVAK::StartSE() {
  SERecord goal = seGoal();
  Nim::SEInfo info = EngineInfo(goal.name, goal.configurationID);
  Nim::DeviceMgr_var device = DeviceMgrRef();
  Nim::ConfigMgr_var config = ConfigMgrRef();
  if (options_.engine_watch != nullptr) options_.engine_watch->ActivateEngine();
  bool started = false;
  Guarded(nullptr, "CORBA error trying to StartSyncEngine", "Unknown error trying to StartSyncEngine",
          [&] { started = device->StartSyncEngine(info); });
  if (!started) {
    LogMessage(3, "TERVAK: failed to start SE");
    return false;
  }
  Print("SE started...ready to initialize...");
  Nim::SeqStr_var lines;
  Guarded(nullptr, "CORBA error trying to GetConfigurationExp", "Unknown error trying to GetConfigurationExp",
          [&] { lines = config->GetConfigurationExp(goal.configurationID.c_str(), Nim::se); });
  if (lines.operator->() == nullptr || lines->length() == 0) return false;
  bool initialised = false;
  Guarded(nullptr, "CORBA error trying to InitializeSE", "Unknown error trying to InitializeSE",
          [&] { initialised = device->InitializeSE(info, lines.in()); });
  if (!initialised) {
    LogMessage(3, "TERVAK: failed to initialize SE");
    return false;
  }
  Print("SE initialized OK.");
  return true;
}

}  // namespace nim::tervak
