#pragma once
// The activator's table of servers: their registrations, which of them run,
// the processes it started, and the starts that calls through indirect
// references ask for.

#include <activator.hh>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "process/instance_lock.h"
#include "process/started_program.h"
#include "registration.h"
#include "server_processes.h"
#include "thread/worker_thread.h"

namespace nim::activator {

struct NotFoundError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct RefusedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A start that failed: the program could not be started, ended before it
// announced itself, or did not announce itself in time.
struct StartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A call for a stopped server whose registration says only activate starts it.
struct NotStartedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class State { kRunning, kStopped, kDied };

struct ServerStatus {
  Registration registration;
  State state = State::kStopped;
  int pid = 0;  // 0 unless running
  bool started_by_activator = false;
};

struct Settings {
  std::string programs_folder;
  // The installation root, named in the mark each started server carries
  // in its environment; empty: no mark.
  std::string root;
  std::string registrations_path;
  // The servers known to run, for a restarted activator to adopt; empty:
  // not kept.
  std::string processes_path;
  // Held locked for the activator's life, so that a second activator on the
  // same installation root refuses to start; empty: not locked.
  std::string lock_path;
  std::string output_folder;  // where each started server's output goes
  std::chrono::milliseconds startup_timeout{30000};
  std::chrono::milliseconds grace{5000};  // between asking, SIGTERM and SIGKILL
  std::chrono::milliseconds reap_interval{50};
  std::chrono::milliseconds control_call_timeout{5000};
};

// mutex_ guards records_, detached_ and every Record; changed_ is notified
// whenever a record's state, process or start changes. Calls to a server's
// control object are made without the lock. The processes file is
// rewritten, under the lock, whenever a server's process changes.
class Activator {
 public:
  using Logger = std::function<void(int level, const std::string& text)>;

  // `orb` turns the servers' control references into text and back for
  // the processes file; without one no server is adopted after a restart.
  Activator(Settings settings, Logger log, CORBA::ORB_ptr orb = CORBA::ORB::_nil());
  // Stops the servers it started.
  ~Activator();
  Activator(const Activator&) = delete;
  Activator& operator=(const Activator&) = delete;

  // Takes the installation's lock, reads the registrations file, adopts the
  // servers of the processes file that still run (ending those it cannot
  // reach), and starts watching children; false when another activator
  // holds the lock or the registrations file exists but cannot be read.
  // Until it succeeds, the processes file is left as it is.
  bool Load(std::string* error);

  // Registers. Without `must_exist` an earlier registration of the name is
  // replaced only when it starts the same program (RefusedError otherwise);
  // with it the name must be registered already (NotFoundError) and any
  // registration is replaced. RefusedError for a registration that breaks
  // the rules.
  void Add(Registration registration, bool must_exist);
  void Remove(const std::string& name);
  // Returns once the server runs. NotFoundError, StartError.
  void Activate(const std::string& name);
  // Asks the server to end; a child that does not end gets SIGTERM, then
  // SIGKILL after the grace period each.
  void ShutdownServer(const std::string& name);
  std::vector<ServerStatus> List();

  // The announcements of the servers. RefusedError when another process
  // of the name still runs.
  void ServerRunning(const std::string& name, int pid, NimActivator::ServerControl_ptr control);
  void ServerEnding(const std::string& name, int pid);
  // Checks that the name is registered (NotFoundError).
  void CheckRegistered(const std::string& name);

  // The live reference of an object of a server, starting the server when
  // it is stopped and its mode allows. NotFoundError, NotStartedError,
  // StartError; CORBA exceptions of the server's control object.
  CORBA::Object_ptr LiveReference(const std::string& name, const std::string& object_id);

  // The activator is stopping: starts in progress give up at once, so that
  // they do not hold the ORB's end, and no new start begins. Never called
  // with the table's lock held.
  void BeginStopping() { reaper_.RequestStop(); }
  // Ends every server this activator started, or adopted from an earlier
  // one, that still runs.
  void StopStartedServers();

 private:
  struct Record {
    Registration registration;
    State state = State::kStopped;
    // The announced process.
    int pid = 0;
    process::ProcessIdentity identity;
    NimActivator::ServerControl_var control;
    std::string control_text;  // the control reference as text, for the processes file
    // The announced process is ours but not the child: started by an
    // earlier activator, whose place this one took, or by the child (a
    // wrapper that forked it) as its mark shows. It is ended with the
    // servers this one started, watched through its identity.
    bool adopted = false;
    std::map<std::string, CORBA::Object_var> live;  // by object id
    // The process this activator started, until it is reaped.
    int child_pid = 0;
    process::ProcessIdentity child_identity;
    bool starting = false;
    unsigned long generation = 0;  // changes with every announcement and end
  };
  struct Child {
    int pid;
    process::ProcessIdentity identity;
    bool adopted = false;  // not a child of this process: watched through its identity
    std::string name;      // the server it ran as
    // When it was sent SIGTERM; SIGKILL follows a grace period later. Unset
    // for a process left running until the activator stops.
    std::chrono::steady_clock::time_point ended_at{};
    bool killed = false;
  };

  std::shared_ptr<Record> FindLocked(const std::string& name);
  // Marks a running server whose process is gone as died.
  void RefreshLocked(Record& record);
  void ForgetProcessLocked(Record& record, State state);
  // Starts the server and waits for its announcement; the lock is released
  // while waiting. StartError.
  void StartAndWaitLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Record>& record);
  // Runs the server, starting it when needed and allowed.
  void EnsureRunningLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Record>& record,
                           bool explicit_activation);
  void SaveLocked();
  // Rewrites the processes file from the records; a failure is logged.
  void SaveProcessesLocked();
  // Adopts or ends the processes an earlier activator left running.
  void AdoptLocked(const std::vector<ServerProcess>& processes);
  // Sends SIGTERM to a process an earlier activator started; the reaper
  // sends SIGKILL a grace period later.
  void EndAdoptedLocked(int pid, process::ProcessIdentity identity, const std::string& name);
  // The processes that carry this installation's mark for the server
  // `name` and started at `since` (clock ticks) or later.
  std::vector<int> MarkedProcesses(const std::string& name, unsigned long long since) const;
  // The lock of the installation; false and why when another holds it.
  bool TakeLock(std::string* error);
  void Reap();
  // Waits (bounded) while an earlier process of the name that was told to
  // end still runs: a server never runs twice. StartError past the bound.
  void WaitForEndedProcessesLocked(std::unique_lock<std::mutex>& lock, const std::string& name);
  // For a process that is not a child: polls its identity.
  bool WaitForProcessEnd(std::unique_lock<std::mutex>& lock, int pid, const process::ProcessIdentity& identity,
                         std::chrono::milliseconds bound);
  bool WaitForChildEnd(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Record>& record, int pid,
                       std::chrono::milliseconds bound);
  void Log(int level, const std::string& text) const;

  const Settings settings_;
  const Logger log_;
  CORBA::ORB_var orb_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Record>> records_;
  std::vector<Child> detached_;  // children of removed registrations, or replaced before collected
  thread::WorkerThread reaper_;
  process::InstanceLock lock_;  // the installation's, held until destruction
  bool loaded_ = false;  // guarded by mutex_: the processes file is this activator's to write
  // The installation's secret its servers carry beside their mark; set by
  // Load, before the reaper starts, and read-only after.
  std::string secret_;
};

const char* StateName(State state);

}  // namespace nim::activator
