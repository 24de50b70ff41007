#pragma once
// The state agent's goal-state manager: the goal of every DSM and of the
// sync engine, which actual states satisfy a goal, the goals file, and the
// realisation of goals through the administration service's DeviceMgr and
// ConfigMgr. The program that drives the scans holds one of these.
//
// A DSM's goal is the one an operator's command gave it (the administration
// service lists those, PollDevicesLite), the goals file or the agent's
// interface set; never a state a DSM was found in. It stays, realised or
// not, until one of those changes it.
//
// Locks: goal_lock_ guards dsm_goals_; se_goal_lock_ guards se_goal_; se_actual_lock_ guards
// se_actual_; persist_lock_ is held while the goals file is written;
// busy_lock_ guards busy_scans_; undefined_lock_ guards undefined_;
// autosync_lock_ guards autosync_owed_; refs_lock_ guards the manager
// references.
// The locks are recursive and timed. The IStateAgent upcalls arrive on the
// ORB's threads while the scan runs on the program's own, so they guard real
// threads. Only these pairs are ever held together, always in this order:
// se_goal_lock_ then se_actual_lock_ (sync-engine validation), and
// persist_lock_ then either goal lock (the goals-file writer).

#include <omniORB4/CORBA.h>

#include "admin/admin_idl.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/server_log.h"

namespace nim::tervak {

// A sync engine as the agent keeps it: its rtrName, its configuration id and
// whether it runs. Equal when all three are.
struct SERecord {
  std::string name;
  std::string configurationID;
  bool running = false;
  bool operator==(const SERecord& other) const {
    return name == other.name && configurationID == other.configurationID && running == other.running;
  }
  bool operator!=(const SERecord& other) const { return !(*this == other); }
};

// The activator as the agent uses it beside the administration service:
// to have the sync engine's server started, and to tell a gone DSM host.
class SyncEngineWatch {
 public:
  virtual ~SyncEngineWatch() = default;
  // Has the sync engine's server started before the administration service
  // is asked to start the engine, so that it finds one to start; nothing by
  // default.
  virtual void ActivateEngine() {}
  // True when the activator lists the named server (a DSM host's) as not
  // running: the evidence that a host whose reference is refused is gone. A
  // refusal alone is none, since the reference leads through the activator,
  // which may itself be down for a moment. False by default.
  virtual bool ServerEnded(const std::string& /*server*/) { return false; }
};

// Waits and pauses, injectable so that tests take milliseconds.
struct TervakTimings {
  std::chrono::milliseconds set_goal_lock_wait{10000};
  std::chrono::milliseconds get_goal_lock_wait{5000};
  std::chrono::milliseconds persist_lock_wait{5000};
  // Before the second attempt to reach a DSM whose reference failed.
  std::chrono::milliseconds rebind_pause{8000};
  // Between StartDS and the configuration of a DSM being activated.
  std::chrono::milliseconds activate_pause{2000};
  // After the settings are read, before the goals file.
  std::chrono::milliseconds settings_pause{3000};
  // Bound of each call that asks a DSM for its state, so that a hung host
  // cannot stall the scan; zero leaves the ORB's own time-out.
  std::chrono::milliseconds state_call_bound{12000};
};

struct TervakOptions {
  // Folder of "tervak.ini" and "TERVAK.dat"; empty: the installation root.
  std::string root;
  // Folder of "tervak.log"; empty: the installation's log folder.
  std::string log_folder;
  TervakTimings timings;
  // Pauses; unset: the calling thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Console lines; unset: standard error.
  std::function<void(const std::string&)> print;
  // Called when the new goals file is complete and not yet in place.
  std::function<void()> before_goals_rename;
  // Unset: the engine's server is not started first, and a refused host
  // is taken as busy.
  SyncEngineWatch* engine_watch = nullptr;
};

// A DSM that answers busy in this many scans in a row is taken as hung.
constexpr int kBusyScansBeforeInvalid = 3;
// An auto-sync that does not start is tried this many times in all, once a
// scan that finds the DSM running.
constexpr int kAutoSyncTries = 5;

class TERVAK {
 public:
  TERVAK(CORBA::ORB_ptr orb, Nim::DeviceMgr_ptr deviceMgr, Nim::ConfigMgr_ptr configMgr,
         TervakOptions options = {});
  ~TERVAK();
  TERVAK(const TERVAK&) = delete;
  TERVAK& operator=(const TERVAK&) = delete;

  void BuildAcceptanceTable();
  // Take the enumerations' values as numbers, so that a value outside them
  // maps to "unknown" or DSM_NULL rather than being undefined.
  static std::string GoalToText(CORBA::ULong goal);
  static std::string StateToText(CORBA::ULong state);
  // The goal a state of the administration service's list of goals
  // (PollDevicesLite) stands for.
  static Nim::DSMGoalState StateToGoal(CORBA::ULong state);

  // A nil reference is ignored.
  void SetDeviceMgr(Nim::DeviceMgr_ptr deviceMgr);
  void SetConfigMgr(Nim::ConfigMgr_ptr configMgr);

  // Writes an entry of the agent's log (0 progress, 2 warning, 3 error).
  void LogMessage(int level, const std::string& text);

  void SetDSMGoal(const std::string& name, Nim::DSMGoalState goal);
  Nim::DSMGoalState GetDSMGoal(const std::string& name);
  // Takes the goals the operators' commands gave the DSMs listed; a DSM
  // not listed keeps its goal.
  void SetGoalsFromList(const Nim::DSInfoSeq* list);
  std::vector<std::string> GetDSMCheckList();
  bool IsAcceptable(Nim::DSMState state, Nim::DSMGoalState goal) const;
  // Asks the DSM; every failure becomes busy or invalid.
  Nim::DSMState GetActualState(const std::string& name);

  void SetSEGoal(const std::string& name, const std::string& configurationID, bool running);
  void SetSEGoalFromFile(const std::string& name, const std::string& configurationID, bool running);
  void SetActualSE(const std::string& name, const std::string& configurationID, bool running);
  // The sync engine's goal, as ListGoalSE answers it: the engine an
  // operator's last start named (running), or none to run after a stop;
  // taken also in a recovery pass, since the service keeps it across its
  // restarts. Without an entry (no operator's command noted) the goal stays
  // as the goals file or the agent's interface gave it.
  void ApplyGoalSE(const Nim::SESeq& goals);
  // Takes the first entry of ListActiveSE as the engine that runs; never
  // as a goal.
  void ApplyActiveSE(const Nim::SEInfo& active);

  // The goals file.
  bool ReadGoals();
  bool PersistGoals();
  // Whether the goals file read at start could not be read whole, until the
  // first scan took the DSMs found up as meant to be up.
  bool GoalsFileDamaged() const { return goals_damaged_.load(); }
  // After a damaged goals file: the engine that runs is the goal when none
  // is held.
  void TakeFoundEngine(const Nim::SEInfo& active);
  // After a damaged goals file, once: each DSM found in a state (from
  // PollDevices) that has no goal gets the goal its state stands for.
  void TakeFoundDSMs(const Nim::DSInfoSeq& found);

  // Validation and realisation.
  void validateDSMState(const std::vector<std::string>& checkList);
  bool RealizeGoal(const std::string& name, Nim::DSMGoalState goal);
  bool realizeNull(const std::string& name);
  bool realizeDetached(const std::string& name);
  bool realizeAttached(const std::string& name);
  bool realizeRunning(const std::string& name);
  bool ActivateAndInit(const std::string& name);
  // With the DSM's definition already read (null: it is read here).
  bool ActivateAndInit(const std::string& name, const Nim::DSInfo* defined);
  // False also when the definitions could not be listed; a list that was
  // read and does not name the DSM marks it as known not to exist.
  bool FindDefinedDS(const std::string& name, Nim::DSInfo& info);
  bool AutoSync(const std::string& name);
  void validateSEState();
  bool StartSE();

  bool recovering() const { return recovering_.load(); }
  void set_recovering(bool on) { recovering_.store(on); }
  bool enabled() const { return enabled_.load(); }
  void Disable() { enabled_.store(false); }
  SERecord seGoal();
  SERecord seActual();
  std::map<std::string, Nim::DSMGoalState> Goals();
  std::string goalsPath();
  const TervakOptions& options() const { return options_; }
  nim::server::ServerLog& log() { return log_; }

  // A console line, and a pause, through the injected hooks.
  void Print(const std::string& line);
  void Sleep(std::chrono::milliseconds pause);

 private:
  using Lock = std::recursive_timed_mutex;

  Nim::DeviceMgr_ptr DeviceMgrRef();  // a duplicate
  Nim::ConfigMgr_ptr ConfigMgrRef();  // a duplicate
  // Names the damaged goals file, keeps it aside and marks the goals to be
  // completed from what runs.
  void GoalsFileIsDamaged(const std::string& path, const std::string& what, size_t used);
  bool RealizeFromState(const std::string& name, Nim::DSMGoalState goal, Nim::DSMState state);
  // Reads the goals the operators gave again, just before the agent acts
  // on a DSM off its goal: true when an operator gave the DSM another goal
  // since the scan's list (it is taken, and the DSM left to the next scan),
  // or when the list cannot be read (the DSM is left as it is).
  bool GoalChangedByOperator(const std::string& name, Nim::DSMGoalState goal);
  // Whether the last FindDefinedDS for the name read the definitions and
  // found none of it.
  bool KnownUndefined(const std::string& name);
  // Forgets the goal of a DSM that no definition names, with one warning.
  void DropUndefinedGoal(const std::string& name, Nim::DSMGoalState goal);
  bool RealizeRunningFrom(const std::string& name, Nim::DSMState state);
  // realizeAttached from the state the DSM answered: a host that answers
  // null is taken on where it runs, not stopped for another.
  bool RealizeAttachedFrom(const std::string& name, Nim::DSMState state);
  // Brings a DSM that lost its running state back without a restart, so
  // that it keeps the changes it holds; false when that did not work.
  bool ResumeRunning(const std::string& name, Nim::DSMState state);
  bool RunDSM(const std::string& name, bool* raised);
  // A DSM the agent brings up afresh owes its auto-sync from then until the
  // service takes one, or its configuration names no types: a Run whose
  // answer was lost, or one from ready, leaves it running without one.
  void OweAutoSync(const std::string& name);
  bool OwesAutoSync(const std::string& name);
  void AutoSyncIfOwed(const std::string& name);
  void AutoSyncSettled(const std::string& name);
  // Counts a try that did not start; the last of kAutoSyncTries says which
  // types stay out of synchronisation.
  void AutoSyncNotStarted(const std::string& name, const std::string& types);
  bool AttachToActiveEngine(const std::string& name);
  // The state the administration service records for the DSM (null when
  // it cannot be asked): routerError there means its engine is gone.
  Nim::DSMState RecordedState(const std::string& name);
  // True only when the definitions were read and none names the engine.
  bool EngineUndefined(const std::string& engine);
  // Runs a remote call; a raised exception prints its text (the time-out
  // text only when given) and answers false.
  bool Guarded(const char* on_timeout, const char* on_corba, const char* on_other,
               const std::function<void()>& call);

  std::atomic<bool> recovering_{true};
  std::mutex refs_lock_;
  Nim::DeviceMgr_var deviceMgr_;
  Nim::ConfigMgr_var configMgr_;
  std::map<Nim::DSMGoalState, std::set<Nim::DSMState>> acceptance_;
  std::map<std::string, Nim::DSMGoalState> dsm_goals_;
  std::map<std::string, int> busy_scans_;
  SERecord se_actual_;
  SERecord se_goal_;
  std::atomic<bool> enabled_{true};
  std::atomic<bool> goals_damaged_{false};
  CORBA::ORB_var orb_;
  std::string goals_path_;  // guarded by persist_lock_
  TervakOptions options_;
  Lock persist_lock_;
  Lock goal_lock_;
  Lock se_goal_lock_;
  Lock se_actual_lock_;
  std::mutex busy_lock_;
  std::mutex undefined_lock_;
  std::set<std::string> undefined_;  // guarded by undefined_lock_
  std::mutex autosync_lock_;
  std::map<std::string, int> autosync_owed_;  // tries that did not start; guarded by autosync_lock_
  nim::server::ServerLog log_;
};

// The object bound under the one-component name in the ORB's naming
// service; nil when it cannot be resolved.
CORBA::Object_ptr ResolveName(const std::string& name, CORBA::ORB_ptr orb);

// The goal a goals-file text names; any other text, letter case included,
// is DSM_NULL.
Nim::DSMGoalState TextToGoal(const std::string& text);

// The interval text read as the leading integer ("10 min" is 10, no digits 0).
long LeadingInteger(const std::string& text);

// Reads "tervak.ini" from the agent's root, then the goals file. False when
// the agent is not enabled; otherwise true, with the scan interval in
// minutes.
bool ReadTervakIni(TERVAK& agent, long* interval);

}  // namespace nim::tervak
