#include "activator.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include "client/registration_rules.h"
#include "client/started_server.h"
#include "files/file_system.h"
#include "files/regular_file.h"
#include "orb/call_timeout.h"
#include "process/process_list.h"

namespace nim::activator {
namespace {

constexpr int kTrace = 0;
constexpr int kInformation = 1;
constexpr int kWarning = 2;
constexpr int kError = 3;

// Signals a process the activator answers for: a child (not reaped yet, so
// its id is still its own) whatever program a wrapper script exec'd into
// since; any other only while it is still the process of its identity.
// False when nothing was sent.
bool SendSignal(int pid, process::ProcessIdentity* identity, bool child, bool force) {
  if (child) process::FollowExec(pid, identity);
  return process::SignalIfSame(pid, *identity, force);
}

std::string Pid(int pid) { return " (pid " + std::to_string(pid) + ")"; }

// The installation's secret kept in `path` (32 hex digits, readable by its
// owner only: the file is written with mode 0600), made when there is none;
// false and why when it can be neither read nor made.
bool LoadOrMakeSecret(const std::string& path, std::string* secret, std::string* error) {
  std::string text;
  std::string ignored;
  if (files::ReadRegularFile(path, &text, &ignored)) {
    const std::string line = text.substr(0, text.find('\n'));
    if (line.size() == 32 && line.find_first_not_of("0123456789abcdef") == std::string::npos) {
      *secret = line;
      return true;
    }
  }
  std::ifstream random("/dev/urandom", std::ios::binary);
  unsigned char bytes[16];
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    *error = "cannot read /dev/urandom";
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string made;
  for (unsigned char b : bytes) {
    made += kHex[b >> 4];
    made += kHex[b & 15];
  }
  if (!ReplaceFileDurably(path, made + "\n", error)) return false;
  *secret = made;
  return true;
}

}  // namespace

const char* StateName(State state) {
  switch (state) {
    case State::kRunning: return "running";
    case State::kStopped: return "stopped";
    default: return "died";
  }
}

Activator::Activator(Settings settings, Logger log, CORBA::ORB_ptr orb)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      orb_(CORBA::ORB::_duplicate(orb)),
      reaper_(mutex_, changed_) {}

Activator::~Activator() { StopStartedServers(); }

bool Activator::TakeLock(std::string* error) {
  if (settings_.lock_path.empty()) return true;
  std::string holder;
  switch (lock_.Take(settings_.lock_path, &holder, error)) {
    case process::InstanceLock::Result::kTaken: return true;
    case process::InstanceLock::Result::kHeldElsewhere:
      *error = "another activator runs on this installation (" +
               (holder.empty() ? std::string() : "pid " + holder + ", ") + "holding " + settings_.lock_path +
               "); this one does not start";
      return false;
    case process::InstanceLock::Result::kFailed: break;
  }
  return false;
}

void Activator::Log(int level, const std::string& text) const {
  if (log_) log_(level, text);
}

bool Activator::Load(std::string* error) {
  if (!lock_.Held() && !TakeLock(error)) return false;
  if (!settings_.root.empty()) {
    std::string secret_error;
    if (!LoadOrMakeSecret(settings_.root + "/activator.secret", &secret_, &secret_error)) {
      // Marks are then told by name and root alone.
      Log(kError, "The installation's secret: " + secret_error);
      secret_.clear();
    }
  }
  std::vector<Registration> loaded;
  std::vector<std::string> problems;
  if (!LoadRegistrations(settings_.registrations_path, &loaded, &problems, error)) return false;
  for (const auto& p : problems) Log(kWarning, settings_.registrations_path + ": " + p);
  std::vector<ServerProcess> processes;
  if (!settings_.processes_path.empty()) {
    std::vector<std::string> process_problems;
    std::string process_error;
    if (!LoadServerProcesses(settings_.processes_path, &processes, &process_problems, &process_error)) {
      // The registrations still serve; servers left running are not known.
      Log(kError, "Cannot read the running servers: " + process_error);
    }
    for (const auto& p : process_problems) Log(kWarning, settings_.processes_path + ": " + p);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loaded_ = true;
    for (auto& r : loaded) {
      auto record = std::make_shared<Record>();
      record->registration = std::move(r);
      records_[record->registration.name] = record;
    }
    Log(kInformation, "Loaded " + std::to_string(loaded.size()) + " registrations from " +
                          settings_.registrations_path);
    AdoptLocked(processes);
    SaveProcessesLocked();
  }
  reaper_.Start([this] { Reap(); });
  return true;
}

std::shared_ptr<Activator::Record> Activator::FindLocked(const std::string& name) {
  const auto it = records_.find(name);
  if (it == records_.end()) throw NotFoundError("no server is registered as \"" + name + "\"");
  return it->second;
}

void Activator::CheckRegistered(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  FindLocked(name);
}

void Activator::AdoptLocked(const std::vector<ServerProcess>& processes) {
  for (const auto& p : processes) {
    const std::string who = "Server " + p.name + Pid(p.pid);
    // The line is believed only as far as the process that runs now bears
    // it out: its start, its program file, and what it runs, read from the
    // process itself.
    const process::Match match = process::CompareProcess(p.pid, p.identity);
    const process::ProcessIdentity live = process::IdentifyProcess(p.pid);
    const bool same_start = live.Known() && live.start == p.identity.start;
    // A server this installation's activator started carries its mark: the
    // same process after a wrapper script exec'd the server, whatever
    // folder the program now runs from.
    const bool marked = same_start && !settings_.root.empty() &&
                        StartedAsServer(p.pid, live, p.name, settings_.root, secret_);
    if (!marked && match == process::Match::kGone) continue;
    if (!marked && (match == process::Match::kUnknown || !same_start)) {
      Log(kWarning, who + " may still run from before this activator started, but it cannot be told which "
                          "process it is now; left alone");
      continue;
    }
    const auto it = records_.find(p.name);
    if (it == records_.end()) {
      if (marked && p.started_by_activator) {
        // Its registration was removed while it ran: the earlier activator
        // would have ended it when it stopped.
        Log(kWarning, who + " still runs from before this activator started, but no server of that name is "
                            "registered any more; ending it");
        EndAdoptedLocked(p.pid, live, p.name);
        continue;
      }
      Log(kWarning, who + " still runs from before this activator started, but no server of that name is "
                          "registered; left alone");
      continue;
    }
    // The process must run the server's program: a line that names another
    // process (a reused pid at the same tick, a line written by hand) never
    // gets that process adopted or ended. A server started by hand carries
    // no mark: its program decides, from any folder (an upgrade into a new
    // one, a move).
    const std::string program = settings_.programs_folder + "/" + it->second->registration.args[0];
    if (!marked && !process::RunsProgramOfName(live, program)) {
      Log(kWarning, who + " runs " + live.executable + ", not " + program + "; left alone");
      continue;
    }
    NimActivator::ServerControl_var control;
    if (!p.control.empty() && !CORBA::is_nil(orb_)) {
      try {
        CORBA::Object_var obj = orb_->string_to_object(p.control.c_str());
        control = NimActivator::ServerControl::_unchecked_narrow(obj);
      } catch (const CORBA::Exception& ex) {
        Log(kWarning, who + ": its control reference is unusable (" + ex._name() + ")");
      }
    }
    if (!CORBA::is_nil(control) && it->second->state != State::kRunning) {
      Record& record = *it->second;
      record.state = State::kRunning;
      record.pid = p.pid;
      // What it runs now, noted for the next restart (a line of an earlier
      // activator has no file; a moved program has another path).
      record.identity = live;
      record.control = control._retn();
      record.control_text = p.control;
      // Only the mark shows that an earlier activator started it: a line
      // says so of any process it names.
      record.adopted = marked;
      ++record.generation;
      Log(kInformation, who + " still runs from before this activator started: adopted");
      continue;
    }
    // Unreachable or never announced: left running it would be a second
    // process beside the one the next call starts. Ended only when its mark
    // shows it is ours: the line's word alone never gets a process signalled.
    if (marked) {
      Log(kWarning, who + " still runs from before this activator started but cannot be adopted; ending it");
      EndAdoptedLocked(p.pid, live, p.name);
    } else if (p.started_by_activator) {
      Log(kWarning, who + " is named as started by an activator but carries no mark of this installation; "
                          "left alone");
    }
  }
}

std::vector<int> Activator::MarkedProcesses(const std::string& name, unsigned long long since) const {
  std::vector<int> marked;
  if (settings_.root.empty()) return marked;
  for (int pid : process::AllProcesses()) {
    const process::ProcessIdentity identity = process::IdentifyProcess(pid);
    if (identity.Known() && identity.start >= since && StartedAsServer(pid, identity, name, settings_.root, secret_)) {
      marked.push_back(pid);
    }
  }
  return marked;
}

void Activator::EndAdoptedLocked(int pid, process::ProcessIdentity identity, const std::string& name) {
  Child ending{pid, identity, true, name};
  ending.ended_at = std::chrono::steady_clock::now();
  if (!SendSignal(pid, &ending.identity, false, false)) {
    Log(kWarning, "Server " + name + Pid(pid) + " could not be sent SIGTERM");
  }
  detached_.push_back(std::move(ending));
}

void Activator::SaveProcessesLocked() {
  // Before Load (or when it failed) the file is another's, or what is left
  // to adopt: it is not rewritten.
  if (settings_.processes_path.empty() || !loaded_) return;
  std::vector<ServerProcess> all;
  for (const auto& [name, record] : records_) {
    if (record->state == State::kRunning) {
      ServerProcess p;
      p.name = name;
      p.pid = record->pid;
      p.identity = record->identity;
      p.started_by_activator = record->pid == record->child_pid || record->adopted;
      p.control = record->control_text;
      all.push_back(std::move(p));
    }
    if (record->child_pid != 0 && (record->state != State::kRunning || record->pid != record->child_pid)) {
      // Started, not announced yet.
      ServerProcess p;
      p.name = name;
      p.pid = record->child_pid;
      p.identity = record->child_identity;
      p.started_by_activator = true;
      all.push_back(std::move(p));
    }
  }
  // Processes this activator still answers for beyond the records: a
  // restarted one ends them.
  for (const Child& c : detached_) {
    if (c.name.empty() || !c.identity.Known()) continue;
    ServerProcess p;
    p.name = c.name;
    p.pid = c.pid;
    p.identity = c.identity;
    p.started_by_activator = true;
    all.push_back(std::move(p));
  }
  std::string error;
  if (!SaveServerProcesses(settings_.processes_path, all, &error)) Log(kError, error);
}

void Activator::SaveLocked() {
  std::vector<Registration> all;
  for (const auto& [name, record] : records_) all.push_back(record->registration);
  std::string error;
  if (!SaveRegistrations(settings_.registrations_path, all, &error)) {
    Log(kError, error);
    throw RefusedError("the registrations could not be saved: " + error);
  }
}

void Activator::Add(Registration registration, bool must_exist) {
  std::string reason;
  if (!CheckServerName(registration.name, &reason) || !CheckArguments(registration.args, &reason) ||
      !CheckWorkingFolder(registration.working_folder, &reason)) {
    throw RefusedError(reason);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(registration.name);
  if (it == records_.end()) {
    if (must_exist) throw NotFoundError("no server is registered as \"" + registration.name + "\"");
    auto record = std::make_shared<Record>();
    record->registration = registration;
    records_[registration.name] = record;
    try {
      SaveLocked();
    } catch (...) {
      records_.erase(registration.name);
      throw;
    }
  } else {
    // A registration that starts another program is another server: only
    // an update replaces it, so that a name cannot be taken over by mistake.
    if (!must_exist && it->second->registration.args[0] != registration.args[0]) {
      throw RefusedError("\"" + registration.name + "\" is registered already for the program " +
                         it->second->registration.args[0] + "; update replaces a registration");
    }
    const Registration previous = it->second->registration;
    it->second->registration = registration;
    try {
      SaveLocked();
    } catch (...) {
      it->second->registration = previous;
      throw;
    }
  }
  Log(kInformation, "Registered " + registration.name);
}

void Activator::Remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto record = FindLocked(name);
  records_.erase(name);
  try {
    SaveLocked();
  } catch (...) {
    records_[name] = record;
    throw;
  }
  // A process it started is still stopped with the others when the
  // activator ends.
  if (record->child_pid != 0) detached_.push_back({record->child_pid, record->child_identity, false, name});
  if (record->state == State::kRunning && record->adopted && record->pid != record->child_pid) {
    detached_.push_back({record->pid, record->identity, true, name});
  }
  SaveProcessesLocked();
  Log(kInformation, "Removed " + name);
}

void Activator::ForgetProcessLocked(Record& record, State state) {
  record.state = state;
  record.pid = 0;
  record.identity = process::ProcessIdentity();
  record.control = NimActivator::ServerControl::_nil();
  record.control_text.clear();
  record.adopted = false;
  record.live.clear();
  ++record.generation;
  changed_.notify_all();
}

void Activator::RefreshLocked(Record& record) {
  // Only a process certainly gone has died: one whose identity cannot be
  // read now still runs as far as anyone can tell.
  if (record.state == State::kRunning && process::IsGone(record.pid, record.identity)) {
    Log(kWarning, "Server " + record.registration.name + " (pid " + std::to_string(record.pid) +
                      ") ended without saying so");
    ForgetProcessLocked(record, State::kDied);
    SaveProcessesLocked();
  }
}

void Activator::StartAndWaitLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Record>& record) {
  const Registration& r = record->registration;
  if (reaper_.StopRequested()) throw StartError("the activator is stopping");
  std::vector<std::string> args = r.args;
  args[0] = settings_.programs_folder + "/" + args[0];
  const std::string folder = r.working_folder.empty() ? settings_.programs_folder : r.working_folder;
  const std::string output = settings_.output_folder + "/" + r.name + ".out";
  // Starting from here: other callers wait for this start, also while an
  // earlier process of the name is still being ended.
  record->starting = true;
  const auto not_started = [&] {
    record->starting = false;
    changed_.notify_all();
  };
  try {
    WaitForEndedProcessesLocked(lock, r.name);
  } catch (...) {
    not_started();
    throw;
  }
  std::vector<std::string> environment;
  if (!settings_.root.empty()) environment.push_back(StartedServerEntry(r.name, settings_.root));
  if (!secret_.empty()) environment.push_back(StartedServerSecretEntry(secret_));
  std::string error;
  const int pid = process::StartProgram(args, folder, output, &error, environment);
  if (pid < 0) {
    not_started();
    Log(kError, "Server " + r.name + " could not be started: " + error);
    throw StartError(error);
  }
  // A child seen dead before the reaper collected it is still a zombie:
  // the reaper collects it from the detached list.
  if (record->child_pid != 0) detached_.push_back({record->child_pid, record->child_identity, false, r.name});
  record->child_pid = pid;
  record->child_identity = process::IdentifyProcess(pid);
  record->starting = true;
  SaveProcessesLocked();
  Log(kInformation, "Started " + r.name + " (pid " + std::to_string(pid) + ")");
  const auto deadline = std::chrono::steady_clock::now() + settings_.startup_timeout;
  const unsigned long long started_at = record->child_identity.start;
  // The start is done when the child announces itself, or a process that
  // carries its mark does (the server a forking wrapper started).
  const auto announced = [&] {
    return record->state == State::kRunning && (record->pid == pid || record->adopted);
  };
  bool done = changed_.wait_until(lock, deadline, [&] {
    return announced() || record->child_pid != pid || reaper_.StopRequested();
  });
  if (done && !announced() && !reaper_.StopRequested() && !MarkedProcesses(r.name, started_at).empty()) {
    // The child ended, but left a marked process behind: a wrapper that
    // forked the server and went. That one may still announce itself.
    Log(kTrace, "Server " + r.name + Pid(pid) + " ended; waiting for the process it started");
    done = changed_.wait_until(lock, deadline, [&] { return announced() || reaper_.StopRequested(); });
  }
  record->starting = false;
  changed_.notify_all();
  if (announced()) return;
  if (reaper_.StopRequested()) throw StartError("the activator is stopping");
  if (!done) {
    // It never announced itself: it is not left running half started, nor
    // is what it started.
    if (record->child_pid == pid) SendSignal(pid, &record->child_identity, true, true);
    for (int marked : MarkedProcesses(r.name, started_at)) {
      process::ProcessIdentity identity = process::IdentifyProcess(marked);
      SendSignal(marked, &identity, false, true);
    }
    const std::string why = r.name + " did not announce itself within " +
                            std::to_string(settings_.startup_timeout.count()) + " ms";
    Log(kError, why);
    throw StartError(why);
  }
  const std::string why = r.name + " ended before it announced itself (its output: " + output + ")";
  Log(kError, why);
  throw StartError(why);
}

void Activator::EnsureRunningLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Record>& record,
                                    bool explicit_activation) {
  for (;;) {
    RefreshLocked(*record);
    if (record->state == State::kRunning) return;
    if (record->starting) {
      // Another caller starts it: wait for that start, whatever it gives.
      changed_.wait(lock, [&] { return !record->starting; });
      if (record->state != State::kRunning) throw StartError(record->registration.name + " did not start");
      continue;
    }
    if (!explicit_activation && record->registration.mode == Mode::kManual) {
      throw NotStartedError(record->registration.name + " is stopped and starts only when activated");
    }
    StartAndWaitLocked(lock, record);
  }
}

void Activator::Activate(const std::string& name) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto record = FindLocked(name);
  EnsureRunningLocked(lock, record, true);
}

CORBA::Object_ptr Activator::LiveReference(const std::string& name, const std::string& object_id) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto record = FindLocked(name);
  EnsureRunningLocked(lock, record, false);
  const auto cached = record->live.find(object_id);
  if (cached != record->live.end()) return CORBA::Object::_duplicate(cached->second.in());
  NimActivator::ServerControl_var control = NimActivator::ServerControl::_duplicate(record->control.in());
  const unsigned long generation = record->generation;
  lock.unlock();
  CORBA::Object_var live;
  {
    orb::ScopedCallTimeout bound(settings_.control_call_timeout);
    live = control->live_reference(object_id.c_str());
  }
  lock.lock();
  if (record->generation == generation) record->live[object_id] = CORBA::Object::_duplicate(live.in());
  return live._retn();
}

void Activator::WaitForEndedProcessesLocked(std::unique_lock<std::mutex>& lock, const std::string& name) {
  const auto ending = [&] {
    return std::any_of(detached_.begin(), detached_.end(), [&](const Child& c) {
      return c.name == name && c.ended_at != std::chrono::steady_clock::time_point();
    });
  };
  if (!ending()) return;
  // SIGKILL follows a grace period after SIGTERM; past a second one the
  // process does not end at all.
  const auto bound = settings_.grace * 2 + settings_.reap_interval * 4;
  if (!changed_.wait_for(lock, bound, [&] { return !ending() || reaper_.StopRequested(); })) {
    const std::string why = "an earlier process of " + name + " was told to end but still runs";
    Log(kError, why);
    throw StartError(why);
  }
  if (reaper_.StopRequested()) throw StartError("the activator is stopping");
}

bool Activator::WaitForProcessEnd(std::unique_lock<std::mutex>& lock, int pid,
                                  const process::ProcessIdentity& identity, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Not a child: nothing notifies its end, so it is looked at in steps.
  while (!process::IsGone(pid, identity)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

bool Activator::WaitForChildEnd(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Record>& record,
                                int pid, std::chrono::milliseconds bound) {
  return changed_.wait_for(lock, bound, [&] { return record->child_pid != pid; });
}

void Activator::ShutdownServer(const std::string& name) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto record = FindLocked(name);
  RefreshLocked(*record);
  NimActivator::ServerControl_var control;
  if (record->state == State::kRunning) {
    control = NimActivator::ServerControl::_duplicate(record->control.in());
  }
  int child = record->child_pid;
  process::ProcessIdentity child_identity = record->child_identity;
  const int announced = record->pid;
  const bool adopted = record->state == State::kRunning && record->adopted;
  const process::ProcessIdentity announced_identity = record->identity;
  lock.unlock();
  if (!CORBA::is_nil(control)) {
    try {
      orb::ScopedCallTimeout bound(settings_.control_call_timeout);
      control->shutdown();
    } catch (const CORBA::Exception& ex) {
      Log(kWarning, "Server " + name + " could not be asked to shut down: " + ex._name());
    }
  }
  lock.lock();
  if (child == 0 && !adopted) {
    // Not ours to signal: it was asked, and says when it ends.
    changed_.wait_for(lock, settings_.grace, [&] {
      RefreshLocked(*record);
      return record->state != State::kRunning || record->pid != announced;
    });
    return;
  }
  // Ours: the announced process when it is not the child (a server an
  // earlier activator started, or one a forking wrapper started), watched
  // through its identity; then the child it started. Each ended alike.
  const auto end = [&](int pid, process::ProcessIdentity identity, bool own) {
    const auto ended = [&] {
      return own ? WaitForChildEnd(lock, record, pid, settings_.grace)
                 : WaitForProcessEnd(lock, pid, identity, settings_.grace);
    };
    bool gone = ended();
    for (const bool force : {false, true}) {
      if (gone) break;
      // Said only of a signal that was sent.
      if (!SendSignal(pid, &identity, own, force)) {
        if (!process::IsGone(pid, identity)) {
          Log(kWarning, "Server " + name + Pid(pid) + " did not end when asked and could not be signalled");
        }
        break;
      }
      Log(kWarning, "Server " + name + Pid(pid) +
                        (force ? " did not end on SIGTERM; SIGKILL sent" : " did not end when asked; SIGTERM sent"));
      gone = ended();
    }
  };
  if (adopted && announced != child) end(announced, announced_identity, false);
  if (child != 0) end(child, child_identity, true);
  if (adopted) RefreshLocked(*record);
}

std::vector<ServerStatus> Activator::List() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ServerStatus> out;
  for (auto& [name, record] : records_) {
    RefreshLocked(*record);
    ServerStatus status;
    status.registration = record->registration;
    status.state = record->state;
    status.pid = record->state == State::kRunning ? record->pid : 0;
    status.started_by_activator =
        record->state == State::kRunning && (record->pid == record->child_pid || record->adopted);
    out.push_back(std::move(status));
  }
  return out;
}

void Activator::ServerRunning(const std::string& name, int pid, NimActivator::ServerControl_ptr control) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto record = FindLocked(name);
  RefreshLocked(*record);
  if (record->state == State::kRunning && record->pid != pid) {
    // One process per name: a second one would share the first one's files
    // and attachments, and calls would reach only one of them.
    Log(kWarning, "Server " + name + ": pid " + std::to_string(pid) + " announced itself while pid " +
                      std::to_string(record->pid) + " runs; refused");
    throw RefusedError("\"" + name + "\" runs already as pid " + std::to_string(record->pid));
  }
  ForgetProcessLocked(*record, State::kRunning);
  record->pid = pid;
  record->identity = process::IdentifyProcess(pid);
  record->control = NimActivator::ServerControl::_duplicate(control);
  // A process that carries this installation's mark for the name was
  // started by this activator, also when it is not the child: a wrapper
  // that forked the server instead of exec'ing it. It is ours, ended like
  // any other.
  record->adopted = pid != record->child_pid && !settings_.root.empty() &&
                    StartedAsServer(pid, record->identity, name, settings_.root, secret_);
  if (!CORBA::is_nil(orb_) && !CORBA::is_nil(control)) {
    try {
      CORBA::String_var text = orb_->object_to_string(control);
      record->control_text = text.in();
    } catch (const CORBA::Exception&) {
      // Without it a restarted activator ends the server instead of adopting it.
    }
  }
  SaveProcessesLocked();
  Log(kInformation, "Server " + name + " is running (pid " + std::to_string(pid) + ", " +
                        (pid == record->child_pid ? "started by the activator"
                         : record->adopted        ? "started by the activator through pid " +
                                                 std::to_string(record->child_pid)
                                                  : "started elsewhere") +
                        ")");
}

void Activator::ServerEnding(const std::string& name, int pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = records_.find(name);
  if (it == records_.end() || it->second->pid != pid || it->second->state != State::kRunning) return;
  ForgetProcessLocked(*it->second, State::kStopped);
  SaveProcessesLocked();
  Log(kInformation, "Server " + name + " (pid " + std::to_string(pid) + ") is ending");
}

void Activator::Reap() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (reaper_.SleepUnlessStopping(lock, settings_.reap_interval)) {
    bool changed = false;
    for (auto& [name, record] : records_) {
      if (record->child_pid == 0) continue;
      if (!process::ReapIfEnded(record->child_pid)) {
        // A wrapper script that exec'd the server: until it announces
        // itself (with what it runs then), the file names what runs now.
        if (record->state == State::kRunning && record->pid == record->child_pid) continue;
        const process::ProcessIdentity was = record->child_identity;
        process::FollowExec(record->child_pid, &record->child_identity);
        changed = changed || record->child_identity.device != was.device ||
                  record->child_identity.inode != was.inode;
        continue;
      }
      Log(kTrace, "Server " + name + Pid(record->child_pid) + " has ended");
      if (record->state == State::kRunning && record->pid == record->child_pid) {
        Log(kWarning, "Server " + name + " ended without saying so");
        ForgetProcessLocked(*record, State::kDied);
      }
      record->child_pid = 0;
      record->child_identity = process::ProcessIdentity();
      changed_.notify_all();
      changed = true;
    }
    const auto now = std::chrono::steady_clock::now();
    for (Child& c : detached_) {
      if (!c.adopted) process::FollowExec(c.pid, &c.identity);
      if (c.killed || c.ended_at == std::chrono::steady_clock::time_point() || now < c.ended_at + settings_.grace) {
        continue;
      }
      c.killed = true;
      if (SendSignal(c.pid, &c.identity, !c.adopted, true)) {
        Log(kWarning, "Server " + c.name + Pid(c.pid) + " did not end on SIGTERM; SIGKILL sent");
      }
    }
    const size_t before = detached_.size();
    detached_.erase(std::remove_if(detached_.begin(), detached_.end(), [](const Child& c) {
                      return c.adopted ? process::IsGone(c.pid, c.identity) : process::ReapIfEnded(c.pid);
                    }),
                    detached_.end());
    if (detached_.size() != before) {
      changed_.notify_all();
      changed = true;
    }
    if (changed) SaveProcessesLocked();
  }
}

void Activator::StopStartedServers() {
  reaper_.StopAndJoin();
  std::vector<Child> children;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [name, record] : records_) {
      if (record->child_pid != 0) children.push_back({record->child_pid, record->child_identity, false, name});
      if (record->state == State::kRunning && record->adopted && record->pid != record->child_pid) {
        children.push_back({record->pid, record->identity, true, name});
      }
      record->child_pid = 0;
      if (record->state == State::kRunning) ForgetProcessLocked(*record, State::kStopped);
    }
    children.insert(children.end(), detached_.begin(), detached_.end());
    // The processes file keeps naming them until they have ended: killed
    // meanwhile, this activator leaves them to the next one.
    detached_ = children;
  }
  if (children.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    SaveProcessesLocked();
    return;
  }
  for (auto& c : children) SendSignal(c.pid, &c.identity, !c.adopted, false);
  auto remaining = children;
  const auto step = std::chrono::milliseconds(20);
  for (int round = 0; round < 2 && !remaining.empty(); ++round) {
    const auto deadline = std::chrono::steady_clock::now() + settings_.grace;
    while (!remaining.empty() && std::chrono::steady_clock::now() < deadline) {
      remaining.erase(std::remove_if(remaining.begin(), remaining.end(), [](const Child& c) {
                        return c.adopted ? process::IsGone(c.pid, c.identity) : process::ReapIfEnded(c.pid);
                      }),
                      remaining.end());
      if (!remaining.empty()) std::this_thread::sleep_for(step);
    }
    if (round == 0) {
      for (auto& c : remaining) {
        if (SendSignal(c.pid, &c.identity, !c.adopted, true)) {
          Log(kWarning, "Server " + c.name + Pid(c.pid) + " did not end on SIGTERM; SIGKILL sent");
        }
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  detached_ = remaining;
  SaveProcessesLocked();
}

}  // namespace nim::activator
