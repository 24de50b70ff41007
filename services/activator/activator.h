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

#include "process/started_program.h"
#include "registration.h"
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
  std::string registrations_path;
  std::string output_folder;  // where each started server's output goes
  std::chrono::milliseconds startup_timeout{30000};
  std::chrono::milliseconds grace{5000};  // between asking, SIGTERM and SIGKILL
  std::chrono::milliseconds reap_interval{50};
  std::chrono::milliseconds control_call_timeout{5000};
};

// mutex_ guards records_, detached_ and every Record; changed_ is notified
// whenever a record's state, process or start changes. Calls to a server's
// control object are made without the lock.
class Activator {
 public:
  using Logger = std::function<void(int level, const std::string& text)>;

  Activator(Settings settings, Logger log);
  // Stops the servers it started.
  ~Activator();
  Activator(const Activator&) = delete;
  Activator& operator=(const Activator&) = delete;

  // Reads the registrations file and starts watching children; false when
  // the file exists but cannot be read.
  bool Load(std::string* error);

  // Registers (replacing an earlier registration unless `must_exist`, when
  // the name must be registered already). RefusedError, NotFoundError.
  void Add(Registration registration, bool must_exist);
  void Remove(const std::string& name);
  // Returns once the server runs. NotFoundError, StartError.
  void Activate(const std::string& name);
  // Asks the server to end; a child that does not end gets SIGTERM, then
  // SIGKILL after the grace period each.
  void ShutdownServer(const std::string& name);
  std::vector<ServerStatus> List();

  // The announcements of the servers.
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
  // Ends every server this activator started and still runs.
  void StopStartedServers();

 private:
  struct Record {
    Registration registration;
    State state = State::kStopped;
    // The announced process.
    int pid = 0;
    process::ProcessIdentity identity;
    NimActivator::ServerControl_var control;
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
  void Reap();
  bool WaitForChildEnd(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Record>& record, int pid,
                       std::chrono::milliseconds bound);
  void Log(int level, const std::string& text) const;

  const Settings settings_;
  const Logger log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Record>> records_;
  std::vector<Child> detached_;  // children of removed registrations, or replaced before collected
  thread::WorkerThread reaper_;
};

const char* StateName(State state);

}  // namespace nim::activator
