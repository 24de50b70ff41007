#pragma once
// DeviceMgr_impl: the device manager's servant, the service's run-time
// memory: the DSM registry, the active sync engine, the console's callback
// and the state agent, and the process ids of the DSM hosts; the DSM
// life-cycle operations (dsm_life_cycle.cc) and polling (dsm_polling.cc).
//
// Locks, each guarding its own members (never two at once except the
// registry lock outside the resolve and pid locks, outside the callback
// lock while a stop publishes its detach, and inside se_op_lock_ while a
// start or stop of the engine notes its goal):
//   registry_lock_  m_registry, m_operatorGoals, m_operatorSEGoal and
//                   m_goalsTable; the life-cycle operations hold it across
//                   their one bounded DSM call (a blocking Synchronize not
//                   while it waits), polling only while it takes its
//                   snapshot and while it enters the results
//   resolve_lock_   one naming-service resolution at a time, and m_naming
//   pid_lock_       m_pidMap
//   se_op_lock_     serialises StartSyncEngine, InitializeSE, StopSyncEngine
//   se_lock_        m_activeSE, m_syncEngine, m_router, se_starting_,
//                   se_started_fresh_ (held only for copies, never across
//                   a remote call)
//   cb_lock_        m_serviceCB and "cb_ior.txt"
//   se_file_lock_   "se_ior.txt"
//   wait_lock_      waits_cancelled_
// The ORB serves the operations on several threads at once, and the
// scheduler calls the servant from its own threads.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <activator.hh>

#include "admin/admin_idl.h"
#include "files/record_table.h"
#include "process/started_program.h"
#include <sync_engine.hh>
#include <omniORB4/Naming.hh>

namespace nim::admin {

class ConfigMgr_impl;
class VODudServer;
// How the failures of one DSM call are logged (dsm_life_cycle.cc).
struct DSMCallTexts;

// Every bound on a remote call and every pause of the servant.
struct DeviceMgrTimings {
  static constexpr std::chrono::milliseconds kSEInitBound{60000};
  static constexpr std::chrono::milliseconds kSECallBound{15000};  // GetRouter, Stop, PingSE
  static constexpr std::chrono::milliseconds kNamingBound{15000};  // resolve and narrow
  static constexpr std::chrono::milliseconds kCallbackBound{15000};

  std::chrono::milliseconds bind_settle{1000};  // before a DSM's narrow
  std::chrono::milliseconds bind_retry{3000};   // before its second narrow
  std::chrono::milliseconds bind_after{300};    // after the narrow
  std::chrono::milliseconds se_retry{1000};     // before the sync engine's second narrow
  std::chrono::milliseconds se_init_bound = kSEInitBound;
  std::chrono::milliseconds se_call_bound = kSECallBound;
  std::chrono::milliseconds naming_bound = kNamingBound;
  std::chrono::milliseconds callback_bound = kCallbackBound;
  // A host that ignores SIGTERM gets SIGKILL after this.
  std::chrono::milliseconds kill_grace{5000};
  std::chrono::milliseconds activator_call_bound{60000};

  // The DSM calls of the life-cycle operations and of polling.
  std::chrono::milliseconds attach_bound{60000};
  std::chrono::milliseconds initialize_bound{60000};
  std::chrono::milliseconds detach_bound{15000};
  std::chrono::milliseconds exit_bound{15000};
  std::chrono::milliseconds run_bound{10000};
  std::chrono::milliseconds sync_bound{10000};  // the whole of Synchronize's calls
  // Pause and Resume: unbounded they would hold the registry lock for as
  // long as a hung DSM keeps them.
  std::chrono::milliseconds pause_bound{15000};
  std::chrono::milliseconds poll_bound{12000};  // the whole of PollDevices
  // A DSM whose question timed out at the last poll is asked within this
  // bound until it answers again: a hung host costs every later poll no
  // more than this, and its row reads busy.
  std::chrono::milliseconds poll_hung_bound{1000};
  // The DSMs one poll asks at the same time; the others wait their turn.
  size_t poll_workers = 32;
  std::chrono::milliseconds initialize_retry{1000};  // before the second Initialize
  // StartDS's restart through the activator: the pause after it, and the one
  // before the second bind.
  std::chrono::milliseconds activation_settle{2000};
  std::chrono::milliseconds activation_retry{1000};
  std::chrono::milliseconds after_activation{500};  // before the pid check
  std::chrono::milliseconds exit_settle{1500};      // between Exit and ending the host
  // A blocking Synchronize: the first check comes after both waits, later
  // ones after each interval; it gives up at the bound (the scheduler waits
  // no longer for one item).
  std::chrono::milliseconds sync_first_wait{5000};
  std::chrono::milliseconds sync_check_interval{5000};
  std::chrono::milliseconds sync_block_bound{std::chrono::hours(23)};
};

// Reads "name=milliseconds" entries separated by commas, each naming a
// member above, into *timings; false, naming the entry, for an unknown name
// or a bad number. The service takes them from NIMBREL_OSTREL_TIMINGS, so
// that tests and demonstrations need not wait out its bounds.
bool ApplyDeviceMgrTimings(const std::string& text, DeviceMgrTimings* timings, std::string* error);

// The state agent's reference; the service keeps it and never calls it.
class StateAgentHolder {
 public:
  void Set(Nim::IStateAgent_ptr agent);
  // A duplicate of the kept reference (nil when none).
  Nim::IStateAgent_ptr Get();

 private:
  std::mutex lock_;
  Nim::IStateAgent_var agent_;  // guarded by lock_
};

// One registry entry during a poll: the record with its new state, the
// reference it goes with, and the reference the poll found (to tell whether
// the entry is still the one polled).
struct PolledEntry {
  Nim::DSInfo record;
  Nim::DSM_var ref;
  Nim::DSM_var found;
  // A DSM the service does not hold yet (it was restarted): bound and asked
  // in this poll, and entered when it answers.
  bool adopt = false;
  // Its question timed out at the last poll: it gets the short bound.
  bool hung = false;
  // The DSM could not be asked (its state is not known now).
  bool unknown = false;
};

// Orders registry keys by DSM name alone, byte by byte.
struct DsmNameLess {
  bool operator()(const Nim::DSInfo& a, const Nim::DSInfo& b) const;
};

class DeviceMgr_impl : public POA_Nim::DeviceMgr {
 public:
  // The service's servant: the ORB and the naming context are the server's;
  // the reference files go to the current directory.
  DeviceMgr_impl(VODudServer& server, ConfigMgr_impl& config, DeviceMgrTimings timings = DeviceMgrTimings());
  // `naming` may be nil: it is then resolved from the ORB on first use.
  // `files_folder` holds the reference files; empty means the current directory.
  DeviceMgr_impl(CORBA::ORB_ptr orb, CosNaming::NamingContext_ptr naming, ConfigMgr_impl* config,
                 std::string files_folder = std::string(), DeviceMgrTimings timings = DeviceMgrTimings());
  ~DeviceMgr_impl() override;

  CORBA::Boolean AttachDS(const Nim::DSInfo& dsmInfo, const Nim::SEInfo& engine) override;
  CORBA::Boolean DetachDS(const Nim::DSInfo& dsmInfo, CORBA::Boolean queueAtRouter) override;
  Nim::DSInfoSeq* ListActiveDS() override;
  CORBA::Boolean StartSyncEngine(const Nim::SEInfo& engine) override;
  CORBA::Boolean StopSyncEngine(const Nim::SEInfo& engine) override;
  CORBA::Boolean Synchronize(const Nim::DSInfo& dsmInfo, const Nim::SeqStr& types, CORBA::Boolean fullSync,
                             CORBA::Boolean block) override;
  Nim::SESeq* ListActiveSE() override;
  CORBA::Boolean InitializeSE(const Nim::SEInfo& engine, const Nim::SeqStr& configuration) override;
  CORBA::Boolean InitializeDS(const Nim::DSInfo& dsmInfo, const Nim::SeqStr& configuration) override;
  CORBA::Boolean StartDS(const Nim::DSInfo& dsmInfo) override;
  CORBA::Boolean StartInitDS(const Nim::DSInfo& dsmInfo) override;
  CORBA::Boolean StopDS(const Nim::DSInfo& dsmInfo) override;
  CORBA::Boolean PauseSE(const Nim::SEInfo& engine) override;
  CORBA::Boolean ResumeSE(const Nim::SEInfo& engine) override;
  CORBA::Boolean PauseDS(const Nim::DSInfo& dsmInfo) override;
  CORBA::Boolean ResumeDS(const Nim::DSInfo& dsmInfo) override;
  CORBA::Boolean RunDS(const Nim::DSInfo& dsmInfo) override;
  void SetServiceCB(Nim::ServiceCB_ptr callback) override;
  void ReleaseServiceCB() override;
  Nim::DSInfoSeq* PollDevices() override;
  Nim::DSInfoSeq* PollDevicesLite() override;
  Nim::SESeq* ListGoalSE() override;
  Nim::DSMState getCurrentStateEx(const char* dsmName) override;
  char* getSEName() override;
  void msg(CORBA::Long msgType, const char* text) override;
  void setStateAgent(Nim::IStateAgent_ptr stateAgent) override;
  CORBA::Boolean isResetFlag() override;
  void setResetFlag() override;

  virtual CORBA::Boolean InitializeDSM(const Nim::DSInfo& dsm, const Nim::SeqStr& configuration);
  // Finds the DSM in the naming service and enters it as detached.
  virtual CORBA::Boolean BindDSM(const Nim::DSInfo& dsm);

  // The object bound under the one-component name; nil on any failure,
  // which is written to standard output.
  CORBA::Object_ptr ResolveName(const std::string& name);
  // The state recorded for the DSM of exactly that name; null when unknown.
  Nim::DSMState RecordedState(const std::string& name);
  // Drops the entry of the record's DSM name, if there is one.
  void RemoveDSM(const Nim::DSInfo& dsm);
  // Notes the goal an operator's command gives the DSM, which
  // PollDevicesLite answers from then on. A request that carries the state
  // agent's mark notes nothing: the agent only drives DSMs towards goals it
  // holds, and its steps on the way (a stop before a start) are none.
  void NoteOperatorGoal(const std::string& name, Nim::DSMGoalState goal);
  // The same for the sync engine: the engine an operator's start meant to
  // run, or none after a stop.
  void NoteOperatorSEGoal(const std::string& engine);
  // A DSM's failure, named by the DSM it came from: the console shows the
  // relayed text as it comes, and relays come from every caller.
  void FormatDSMFailure(const std::string& name, const Nim::DSMFailure& failure, const char* call);
  void FormatCallFailure(const char* text, const char* call);
  void RelayFailureText(const std::string& text);

  void PublishDSMState(const std::string& name, Nim::DSMState state);
  void PublishSEState(const std::string& name, bool running);
  void SaveCallbackIOR();
  void SaveSEIOR();

  // The DSM host processes. The pid map holds, per DSM, the id of its host
  // and the identity it had when captured, so that no signal reaches a
  // process that has since reused the id.
  // Shuts the server down, then activates it, through the ORB's
  // "ImplRepoService"; false, logged, on any failure.
  bool ActivateViaIMR(const std::string& name);
  // Notes the pid of the DSM's host: the process the activator runs for the
  // name, when the activator started it for the name (also through a
  // wrapper script that execs the host) or it runs the program registered
  // for it, from any folder; only for a name the
  // activator does not know (or without an activator) the first host
  // process nobody holds. Nothing is noted when the activator does not
  // answer by `deadline`. The activator and the process list are asked
  // without the pid lock.
  void CapturePID(const std::string& name, bool newlyActivated,
                  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // Whether an entry of the PID map other than `except` notes the pid;
  // pid_lock_ held.
  bool PidHeld(int pid, const std::string& except) const;
  void RemovePID(const std::string& name);
  void DumpPIDMap();
  void CheckPIDMap();
  // True once the DSM's host has ended: the one noted, else the one the
  // activator runs for the name; true when none runs, false when the
  // activator cannot tell. The entry leaves the map in every case.
  bool ShutdownProcess(const std::string& name);
  bool ForceKillProcess(const std::string& pid, const std::string& name);
  // Whether this process may signal `pid`.
  bool EnablePrivilege(int pid);
  // The host program's executable: by default Wolvin in the programs folder.
  void SetHostProgram(std::string path);
  // The activator to use in place of the ORB's "ImplRepoService" (tests).
  void SetImplRepoService(CORBA::Object_ptr activator);
  std::map<std::string, std::string> PidMap();

  // Enters the DSM of an invalid record anew: `record` gets the state the
  // DSM reports (detached when it reports none, invalid when it reports
  // null) and `ref` the fresh reference. False, with the record left as it
  // is and `ref` nil, when the name does not lead to a DSM.
  bool RebindDSM(Nim::DSInfo& record, Nim::DSM_var& ref);

  // Ends every blocking Synchronize's wait at once, now and from now on
  // (the service is shutting down).
  void CancelWaits();

  // The file names, in the folder given at construction.
  std::string CallbackFile() const;
  // The operators' goals; without a folder given, in the data folder.
  std::string GoalsFile() const;
  std::string SyncEngineFile() const;
  StateAgentHolder& state_agent() { return *m_stateAgent; }

 private:
  // The registry owns one count of each reference (nil for an entry that
  // holds none).
  using Registry = std::map<Nim::DSInfo, Nim::DSM_ptr, DsmNameLess>;

  CORBA::Boolean StopEngine(const Nim::SEInfo& engine);
  // DetachDS without noting a goal: a stop detaches on its way.
  CORBA::Boolean DetachDSM(const Nim::DSInfo& dsmInfo, CORBA::Boolean queueAtRouter);

  // The registry entry of the name; end() when there is none. Under registry_lock_.
  Registry::iterator FindDSM(const std::string& name);
  // Records the state for the entry, keeping its reference. Under registry_lock_.
  void RecordState(Registry::iterator entry, Nim::DSMState state);
  // Narrows a resolved name to a DSM: asked once, after the settle pause,
  // and once more after the retry pause when that raised; the second
  // question's failure passes to the caller.
  Nim::DSM_ptr NarrowDSM(CORBA::Object_ptr obj);
  // Logs the exception being handled by the texts of the operation; a
  // DSMFailure also reaches the console. Call only inside a catch.
  void ReportDSMCallFailure(const std::string& name, const DSMCallTexts& texts);
  CORBA::Boolean PauseOrResume(const Nim::DSInfo& dsmInfo, bool pause);
  // Synchronize's wait while the DSM synchronises; false when it gave up.
  // It holds no lock while it waits or asks the DSM.
  bool WaitForSyncEnd(const std::string& name);
  // Sleeps the pause; true, at once, when the waits are cancelled.
  bool PauseUnlessCancelled(std::chrono::milliseconds pause);
  // Asks one DSM of a poll for its state, within the poll's deadline.
  void PollOne(PolledEntry& entry, std::chrono::steady_clock::time_point deadline);
  // The DSMs a poll binds and asks although the service does not hold them:
  // defined (or given a goal), never held since the service started, and
  // whose host the activator runs (without an activator: those given a goal
  // to be up, tried once). Entries with `unknown` set could not be told.
  std::vector<PolledEntry> AdoptionCandidates(std::chrono::steady_clock::time_point deadline);
  // Whether the DSM's last attach was to an engine that has gone since
  // (stopped, or started afresh); registry_lock_ held.
  bool OnStaleRouter(const std::string& name) const { return m_staleRouter.count(name) != 0; }
  // Notes every DSM the service holds past detached as attached to an
  // engine that is gone: recorded and published as routerError until it is
  // attached to the live one.
  void MarkRoutersStale();
  // The state a DSM taken on (bound or adopted) is listed in: one that
  // reports working after this service initialised an engine afresh, and
  // that this service has not attached since, may hold the router of the
  // engine that is gone: routerError, marked stale, until it is attached
  // to the live one (*stale set). Caller holds registry_lock_.
  Nim::DSMState TakenOnState(const std::string& name, Nim::DSMState reported, bool* stale);
  // The warning that a DSM is listed routerError for its stale router.
  void WarnStaleRouter(const std::string& name);
  // The state the DSM reports, asked within `bound`; null when it cannot
  // tell. No lock held.
  Nim::DSMState AskState(Nim::DSM_ptr dsm, std::chrono::milliseconds bound);
  // Notes the DSM's host pid anew, with the map dumped around it.
  void RecapturePID(const std::string& name, bool dump_before,
                    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  CosNaming::NamingContext_ptr NamingContext();
  // Writes `content` beside `path` and renames it over, so that no reader
  // sees half a reference; answers errno, 0 on success, -1 when the file
  // could not be created.
  int WriteReferenceFile(const std::string& path, const std::string& content);

  CORBA::ORB_var m_orb;
  ConfigMgr_impl* m_configMgr;  // not owned; may be null in tests
  std::string m_folder;
  DeviceMgrTimings m_timings;

  std::mutex cb_lock_;
  Nim::ServiceCB_var m_serviceCB;

  std::mutex se_op_lock_;
  std::mutex se_lock_;
  Nim::SEInfo m_activeSE;
  Nim::SyncEngine_var m_syncEngine;
  Nim::Router_var m_router;
  bool se_starting_ = false;  // a start is binding the engine named in m_activeSE
  // m_syncEngine is one the activator started for this service's last
  // start, not running before it; cleared by the next start, a stop, or its Init.
  bool se_started_fresh_ = false;
  std::mutex se_file_lock_;

  std::recursive_mutex registry_lock_;
  Registry m_registry;
  // The goal the last operator's command gave each DSM (DSM_NULL after a
  // stop), kept whatever the DSM's state becomes: a crash, a restart or a
  // poll changes the state, never the goal. Kept in GoalsFile() too, so a
  // restart of the service keeps them; a goal for a DSM no definition
  // names is dropped when the goals are listed.
  std::map<std::string, Nim::DSMGoalState> m_operatorGoals;
  // The sync engine an operator's last start named (empty after a stop);
  // none before any such command. Kept beside the DSMs' goals, and dropped
  // in the same way when no definition names the engine.
  std::optional<std::string> m_operatorSEGoal;
  files::RecordTable m_goalsTable;
  // The goals file as it was when its open found damage: the defined DSMs
  // whose names stand in it and that have no goal read are named, once,
  // when the definitions are first read. Guarded by registry_lock_.
  std::optional<std::string> m_damagedGoals;
  // The file's bytes while it is opened, and whether it is being opened
  // (only the constructor).
  std::string m_goalsBefore;
  bool m_openingGoals = false;
  void NameLostGoals(const std::set<std::string>& defined);
  // Names the registry held at any time since the service started; a poll
  // adopts only DSMs not among them. Guarded by registry_lock_.
  std::set<std::string> m_everHeld;
  // Names tried once without an activator to tell; registry_lock_.
  std::set<std::string> m_adoptTried;
  // DSMs attached to an engine that is gone; registry_lock_.
  std::set<std::string> m_staleRouter;
  // This service initialised an engine afresh; registry_lock_.
  bool m_freshEngineInitialised = false;
  // DSMs whose question timed out at the last poll; registry_lock_.
  std::set<std::string> m_pollTimedOut;
  // Writes m_operatorGoals and m_operatorSEGoal to the goals file;
  // registry_lock_ held.
  void SaveOperatorGoals();
  // The router each DSM was last attached to through AttachDS; guarded by
  // registry_lock_. An attach to the same router of a DSM past detached
  // leaves the DSM as it is.
  std::map<std::string, Nim::Router_var> m_attachedRouters;

  std::recursive_mutex pid_lock_;
  std::map<std::string, std::string> m_pidMap;
  std::map<std::string, process::ProcessIdentity> m_pidIdentity;  // beside m_pidMap
  std::string m_hostProgram;                                      // guarded by pid_lock_
  CORBA::Object_var m_imr;                                        // guarded by pid_lock_
  // What the activator says of the server of a name.
  struct ActivatorView {
    enum class Answer { kNoActivator, kNoAnswer, kAnswered } answer = Answer::kNoActivator;
    bool listed = false;  // the name is registered with it
    int pid = 0;          // its running process; 0 when none
    std::string program;  // the program its registration starts (a bare name)
    std::vector<int> others;  // the running processes of the other servers
  };
  // Waits no longer than `bound` for the activator's list. The list is
  // asked on a thread of its own, one question at a time, and those who
  // need it meanwhile share that question's answer when it was asked after
  // they came (an earlier one may not know a server started since, so they
  // wait for it to end and ask anew): a silent activator
  // costs each caller only its own bound, however many ask (the ORB bounds
  // a call that must connect anew by its connect time-out, not the
  // caller's).
  ActivatorView AskActivator(const std::string& name, std::chrono::milliseconds bound);
  // The pid the activator's answer names for the DSM when that process is
  // the host it started for the name (its mark) or runs the registered
  // program from any folder, with its identity; 0 (logged) otherwise.
  int HostNamedByActivator(const ActivatorView& view, const std::string& name, const std::string& host_program,
                           process::ProcessIdentity* identity);
  struct ActivatorQuery {
    std::chrono::steady_clock::time_point asked;
    bool done = false;
    bool answered = false;
    NimActivator::ServerInfoList_var list;
  };
  std::mutex query_lock_;
  std::condition_variable query_done_;
  std::shared_ptr<ActivatorQuery> query_;  // the question in flight; guarded by query_lock_
  std::thread query_thread_;               // asks it; joined before the next one and at the end
  // The given activator, else the ORB's "ImplRepoService"; nil when none.
  CORBA::Object_ptr ImplRepoService();

  std::recursive_mutex resolve_lock_;
  CosNaming::NamingContext_var m_naming;

  std::mutex wait_lock_;
  std::condition_variable wait_signal_;
  bool waits_cancelled_ = false;  // guarded by wait_lock_

  std::unique_ptr<StateAgentHolder> m_stateAgent;
  std::mutex reset_lock_;
  bool m_resetFlag = true;  // guarded by reset_lock_
};

}  // namespace nim::admin
