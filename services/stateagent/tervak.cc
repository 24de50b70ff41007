/*
 * Holds the wanted state of DSMs and of the sync engine, judges which states satisfy a goal, and
 * asks a DSM for its state over CORBA. Goals arrive from ORB threads as well as from the scan, so
 * readers get copies made under the lock and can go on to slow remote calls without holding it.
 * The answer to a state question decides what follows: busy satisfies most goals, invalid
 * satisfies none.
 */
#include "tervak.h"

#include <cstdio>
#include <memory>
#include <thread>

#include "layout/layout.h"
#include "orb/call_timeout.h"
#include "orb/naming.h"

namespace nim::tervak {
namespace {

using Lock = std::recursive_timed_mutex;

constexpr const char* kLogSpec = "tervak.log:2000.20";

}  // namespace

// Each _var member releases its reference at the end, so it is given a duplicate and the caller
// keeps its own.
TERVAK::TERVAK(CORBA::ORB_ptr orb, Nim::DeviceMgr_ptr deviceMgr, Nim::ConfigMgr_ptr configMgr,
               TervakOptions options)
    : deviceMgr_(Nim::DeviceMgr::_duplicate(deviceMgr)),
      configMgr_(Nim::ConfigMgr::_duplicate(configMgr)),
      orb_(CORBA::ORB::_duplicate(orb)),
      options_(std::move(options)) {
  if (options_.root.empty()) options_.root = nim::layout::InstallationRoot();
  if (options_.log_folder.empty()) options_.log_folder = nim::layout::LogFolder();
  BuildAcceptanceTable();
  // Without a folder the log name stays relative to the working directory; with /var/log it
  // becomes /var/log/tervak.log:2000.20.
  std::string spec = options_.log_folder.empty() ? kLogSpec : options_.log_folder + "/" + kLogSpec;
  log_.SetLogOption(spec.c_str());
}

TERVAK::~TERVAK() { log_.Flush(); }

void TERVAK::BuildAcceptanceTable() {
  acceptance_.clear();
  acceptance_[Nim::DSM_NULL] = {Nim::null};
  // Busy satisfies the three goals above DSM_NULL, so an occupied DSM is not off its goal. Paused,
  // the error states and invalid are in no row.
  acceptance_[Nim::DSM_DETACHED] = {Nim::detached, Nim::busy};
  acceptance_[Nim::DSM_ATTACHED] = {Nim::ready, Nim::busy};
  acceptance_[Nim::DSM_RUNNING] = {Nim::synchronizing, Nim::running, Nim::busy};
}

std::string TERVAK::GoalToText(CORBA::ULong goal) {
  const char* text = DSMGoalText(goal);
  return text != nullptr ? text : "unknown";
}

std::string TERVAK::StateToText(CORBA::ULong state) {
  static const char* const kNames[] = {"null",    "detached",    "ready",       "synchronizing", "running",
                                       "paused",  "deviceError", "routerError", "invalid",       "busy"};
  // The number is the index, so the names must stay in the numeric order of the states: 9 gives
  // "busy", 10 gives "unknown".
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "unknown";
}

Nim::DSMGoalState TERVAK::StateToGoal(CORBA::ULong state) {
  switch (state) {
    case Nim::null:
      return Nim::DSM_NULL;
    case Nim::detached:
      return Nim::DSM_DETACHED;
    case Nim::ready:
      return Nim::DSM_ATTACHED;
    // Trouble does not lower a goal: a DSM listed as paused, in error or busy is still meant to
    // run.
    case Nim::synchronizing:
    case Nim::running:
    case Nim::paused:
    case Nim::deviceError:
    case Nim::routerError:
    case Nim::invalid:
    case Nim::busy:
      return Nim::DSM_RUNNING;
    default:
      return Nim::DSM_NULL;
  }
}

Nim::DSMGoalState TextToGoal(const std::string& text) {
  Nim::DSMGoalState goal = Nim::DSM_NULL;
  DSMGoalFromText(text, &goal);
  return goal;
}

void TERVAK::SetDeviceMgr(Nim::DeviceMgr_ptr deviceMgr) {
  if (CORBA::is_nil(deviceMgr)) return;
  std::lock_guard<std::mutex> hold(refs_lock_);
  // The assignment releases the old manager reference; a caller that took a duplicate earlier can
  // finish its call on it.
  deviceMgr_ = Nim::DeviceMgr::_duplicate(deviceMgr);
}

void TERVAK::SetConfigMgr(Nim::ConfigMgr_ptr configMgr) {
  if (CORBA::is_nil(configMgr)) return;
  std::lock_guard<std::mutex> hold(refs_lock_);
  configMgr_ = Nim::ConfigMgr::_duplicate(configMgr);
}

// The caller owns the result and must release it, best by keeping it in a _var.
Nim::DeviceMgr_ptr TERVAK::DeviceMgrRef() {
  std::lock_guard<std::mutex> hold(refs_lock_);
  return Nim::DeviceMgr::_duplicate(deviceMgr_.in());
}

Nim::ConfigMgr_ptr TERVAK::ConfigMgrRef() {
  std::lock_guard<std::mutex> hold(refs_lock_);
  return Nim::ConfigMgr::_duplicate(configMgr_.in());
}

// The log is the agent's own file, so it is written whether or not the
// administration service is bound.
void TERVAK::LogMessage(int level, const std::string& text) {
  // A failed log write ends here as a console line, so logging cannot break off the work that
  // reports through it.
  try {
    log_.Write(text, level);
  } catch (const CORBA::SystemException&) {
    Print("CORBA error trying to send message to DM");
  } catch (...) {
    Print("Unknown error trying to send message to DM");
  }
}

void TERVAK::Print(const std::string& line) {
  if (options_.print) {
    options_.print(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void TERVAK::Sleep(std::chrono::milliseconds pause) {
  if (options_.sleep) {
    options_.sleep(pause);
    return;
  }
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
}

void TERVAK::SetDSMGoal(const std::string& name, Nim::DSMGoalState goal) {
  if (!enabled()) return;
  std::unique_lock<Lock> hold(goal_lock_, std::defer_lock);
  // The wait is bounded so that an upcall does not hold its ORB thread for ever; when it runs out
  // the goal is dropped and the old one stays.
  if (!hold.try_lock_for(options_.timings.set_goal_lock_wait)) {
    Print("Missed one incomming goal state!");
    return;
  }
  Print("\tSetting goal...");
  auto found = dsm_goals_.find(name);
  if (found != dsm_goals_.end()) {
    // DSM_NULL is stored as no entry at all, so such a DSM also leaves the check list and
    // GetDSMGoal still answers DSM_NULL for it.
    if (goal == Nim::DSM_NULL) {
      dsm_goals_.erase(found);
    } else {
      found->second = goal;
    }
  } else if (goal != Nim::DSM_NULL) {
    dsm_goals_.emplace(name, goal);
  }
}

Nim::DSMGoalState TERVAK::GetDSMGoal(const std::string& name) {
  std::unique_lock<Lock> hold(goal_lock_, std::defer_lock);
  // DSM_NULL also stands for a lock not obtained in time, so the answer alone does not prove that
  // no goal is set.
  if (!hold.try_lock_for(options_.timings.get_goal_lock_wait)) return Nim::DSM_NULL;
  auto found = dsm_goals_.find(name);
  return found == dsm_goals_.end() ? Nim::DSM_NULL : found->second;
}

// The names are a snapshot: a goal can change or go while the list is worked through, so it has to
// be read again for each name.
std::vector<std::string> TERVAK::GetDSMCheckList() {
  std::lock_guard<Lock> hold(goal_lock_);
  std::vector<std::string> names;
  names.reserve(dsm_goals_.size());
  for (const auto& entry : dsm_goals_) names.push_back(entry.first);
  return names;
}

// Only an operator's command lowers or raises a goal: the list names the
// DSMs the operators gave one, so a DSM that crashed, was restarted or was
// found in another state by a poll keeps the goal it had, and one not
// listed (the service restarted, or only the goals file named it) too.
void TERVAK::SetGoalsFromList(const Nim::DSInfoSeq* list) {
  if (list == nullptr) return;
  for (CORBA::ULong i = 0; i < list->length(); ++i) {
    // A listed state of null removes the goal. The lock is taken for each entry, so an upcall can
    // set a goal between two of them.
    SetDSMGoal((*list)[i].dsmName.in(), StateToGoal((*list)[i].state));
  }
}

// A goal without a row accepts nothing. The table is read without a lock, so it must not be
// rebuilt while another thread calls this.
bool TERVAK::IsAcceptable(Nim::DSMState state, Nim::DSMGoalState goal) const {
  auto row = acceptance_.find(goal);
  return row != acceptance_.end() && row->second.count(state) != 0;
}

CORBA::Object_ptr ResolveName(const std::string& name, CORBA::ORB_ptr orb) {
  CosNaming::NamingContext_var naming;
  return nim::orb::ResolveNameOrNil(orb, naming, name);
}

Nim::DSMState TERVAK::GetActualState(const std::string& name) {
  // Only an exception leads to the second attempt; a nil result is answered as invalid at once.
  auto bind = [&]() -> Nim::DSM_ptr {
    CORBA::Object_var obj = ResolveName(name, orb_);
    return Nim::DSM::_narrow(obj);
  };
  try {
    Nim::DSM_var dsm;
    try {
      dsm = bind();
    } catch (...) {
      Print("retrying bind");
      Sleep(options_.timings.rebind_pause);
      dsm = bind();
    }
    if (CORBA::is_nil(dsm)) {
      Print("Unable to narrow dsm object");
      return Nim::invalid;
    }
    // Held by pointer so that it can be left out, yet lasts until the method returns and covers
    // both GetReporter and GetState, but not the binding above.
    std::unique_ptr<nim::orb::ScopedCallTimeout> bound;
    if (options_.timings.state_call_bound.count() > 0) {
      bound = std::make_unique<nim::orb::ScopedCallTimeout>(options_.timings.state_call_bound);
    }
    Nim::StateReporter_var reporter;
    try {
      reporter = dsm->GetReporter();
    } catch (const CORBA::SystemException& ex) {
      // Tested before the refusals, since omniORB can report a time-out as TRANSIENT, which is one
      // of them.
      if (nim::orb::IsCallTimeout(ex)) {
        Print("Timeout Exception on DSM GetReporter");
        Print("Unable to get StateReporter, DSM is busy");
        return Nim::busy;
      }
      // A refused reference and the activator's word that the host's
      // server no longer runs: the host is gone, not busy, and is brought
      // back at this scan rather than after three. A refusal alone may be
      // the activator's own restart, which the hosts outlive.
      const bool refused = dynamic_cast<const CORBA::TRANSIENT*>(&ex) != nullptr ||
                           dynamic_cast<const CORBA::COMM_FAILURE*>(&ex) != nullptr ||
                           dynamic_cast<const CORBA::OBJECT_NOT_EXIST*>(&ex) != nullptr;
      if (refused && options_.engine_watch != nullptr && options_.engine_watch->ServerEnded(name)) {
        Print("Exception on DSM GetReporter");
        Print(std::string("\t") + ex._rep_id() + ": the DSM's host is gone");
        return Nim::invalid;
      }
      // An unclear failure counts as busy, which keeps the DSM acceptable for any goal but
      // DSM_NULL instead of having it acted on at once.
      Print("Exception on DSM GetReporter");
      Print(std::string("\t") + ex._rep_id());
      return Nim::busy;
    } catch (...) {
      Print("Unknown Exception on DSM GetReporter");
      Print("Unable to get StateReporter");
      return Nim::invalid;
    }
    if (CORBA::is_nil(reporter)) {
      Print("Unable to get StateReporter");
      return Nim::busy;
    }
    try {
      return reporter->GetState();
    } catch (const CORBA::SystemException& ex) {
      // A slow answer is busy; any other failure after the reporter was obtained is invalid, which
      // no goal accepts.
      if (nim::orb::IsCallTimeout(ex)) return Nim::busy;
      Print("Exception on DSM get state");
      Print(std::string("\t") + ex._rep_id());
      return Nim::invalid;
    } catch (...) {
      Print("Exception on DSM get state");
      Print("Skipping DSM");
      return Nim::invalid;
    }
  } catch (const CORBA::SystemException& ex) {
    // A second binding that fails as well ends here, and the method answers invalid.
    Print("Exception on DSM get state");
    Print(std::string("\t") + ex._rep_id());
  } catch (...) {
    Print("Exception on DSM get state");
    Print("Skipping DSM");
  }
  return Nim::invalid;
}

void TERVAK::SetSEGoal(const std::string& name, const std::string& configurationID, bool running) {
  // Recovery is on from construction, so goals from this path are ignored until
  // set_recovering(false); the goals file has its own setter, which does not check it.
  if (!enabled() || recovering()) return;
  std::lock_guard<Lock> hold(se_goal_lock_);
  se_goal_ = SERecord{name, configurationID, running};
}

void TERVAK::SetSEGoalFromFile(const std::string& name, const std::string& configurationID, bool running) {
  if (!enabled()) return;
  std::lock_guard<Lock> hold(se_goal_lock_);
  se_goal_ = SERecord{name, configurationID, running};
}

void TERVAK::SetActualSE(const std::string& name, const std::string& configurationID, bool running) {
  // Works for a disabled agent too, since it records what was found and sets no goal.
  std::lock_guard<Lock> hold(se_actual_lock_);
  se_actual_ = SERecord{name, configurationID, running};
}

void TERVAK::ApplyGoalSE(const Nim::SESeq& goals) {
  if (goals.length() == 0 || !enabled()) return;
  const std::string name = goals[0].rtrName.in();
  std::lock_guard<Lock> hold(se_goal_lock_);
  // Only the first entry counts. One with an empty name clears the goal, while an empty sequence
  // has already returned and left it alone.
  se_goal_ = name.empty() ? SERecord{} : SERecord{name, goals[0].configurationID.in(), true};
}

void TERVAK::ApplyActiveSE(const Nim::SEInfo& active) {
  const std::string name = active.rtrName.in();
  if (name.empty()) {
    // This record equals the one ApplyGoalSE stores after a stop, so goal and actual compare equal
    // when no engine should run and none does.
    SetActualSE("", "", false);
  } else {
    SetActualSE(name, active.configurationID.in(), true);
  }
}

SERecord TERVAK::seGoal() {
  std::lock_guard<Lock> hold(se_goal_lock_);
  return se_goal_;
}

SERecord TERVAK::seActual() {
  std::lock_guard<Lock> hold(se_actual_lock_);
  return se_actual_;
}

std::map<std::string, Nim::DSMGoalState> TERVAK::Goals() {
  // May be called with persist_lock_ held, as the goal locks come second in the lock order.
  std::lock_guard<Lock> hold(goal_lock_);
  return dsm_goals_;
}

std::string TERVAK::goalsPath() {
  std::lock_guard<Lock> hold(persist_lock_);
  return goals_path_;
}

}  // namespace nim::tervak
