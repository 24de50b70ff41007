/*
 * Runs a complete installation in a data folder and on loopback ports of its own, and drives it
 * over CORBA. Start installs, starts the activator, registers the servers and brings up the
 * administration service; it leaves config_ and device_ set, which the defining, starting and
 * stopping calls need. Server reads the activator's list and also notes the live servers in
 * server_pids_, so some callers drop its result and want only the note. The destructor ends what
 * is left from those notes. RootProcesses does not ask the activator: it finds the processes of
 * this root in /proc.
 */
#include "support/road_processes.h"

#include <omniORB4/Naming.hh>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "admin/devices/dsm_registration.h"
#include "admin_setup.h"
#include "config_lines.h"
#include "orb/call_timeout.h"
#include "orb/naming.h"
#include "process/started_program.h"
#include "support/client_ports.h"
#include "support/free_port.h"
#include "support/test_orb.h"

namespace nim::test {

using namespace std::chrono_literals;

namespace {

// RegisterDSM waits for the host's seed run; StartDS may restart a host.
constexpr std::chrono::milliseconds kServiceCall = 120s;

// Short waits for the state agent, so that its retries and pauses take
// milliseconds; it scans back to back.
constexpr const char* kAgentTimings =
    "vodudRetry=50,bindPause=50,bindLastPause=100,registerRetry=200,rebindRetry=100,rebindSettle=20,"
    "minute=1000,settingsPause=0,activatePause=0,dsmRebindPause=50,stateCallBound=5000";

// The text is taken by reference, so in Require(f(&reason), reason) it is read after f has filled
// it.
void Require(bool done, const std::string& what) {
  if (!done) throw std::runtime_error(what);
}

// Runs the calls; a CORBA exception becomes a runtime error naming the step,
// so that a failed set-up says what failed.
template <typename Calls>
void Step(const std::string& what, Calls calls) {
  // The two specific exceptions derive from CORBA::Exception and so must be caught first, or their
  // reasons would be lost. A runtime error from Require inside the calls passes through unchanged.
  try {
    calls();
  } catch (const NimActivator::Refused& ex) {
    throw std::runtime_error(what + ": refused: " + ex.reason.in());
  } catch (const NimActivator::ActivationFailed& ex) {
    throw std::runtime_error(what + ": activation failed: " + ex.reason.in());
  } catch (const CORBA::Exception& ex) {
    throw std::runtime_error(what + ": " + ex._name());
  }
}

// True while the process runs one of the programs of the build.
bool RunsOurProgram(int pid) {
  std::error_code error;
  const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
  // The slash after BIN_DIR keeps a folder such as "bin2" from passing for "bin". A link that
  // cannot be read, as for a process that has ended, counts as not ours.
  return !error && exe.rfind(std::string(BIN_DIR) + "/", 0) == 0;
}

}  // namespace

RoadProcesses::RoadProcesses(std::string road_dir) : road_dir_(std::move(road_dir)), data_("road") {
  // The test's ORB is made before any call bound is set on this thread.
  TestOrb();
}

RoadProcesses::~RoadProcesses() {
  // Null when Start never got as far as the activator. The list must be read before Stop, after
  // which nobody answers; a failure is swallowed because a destructor must not throw.
  if (activator_) {
    try {
      Server("");  // notes the pids of every server still listed
    } catch (...) {
    }
    activator_->Stop();
  }
  EndLeftovers();
}

void RoadProcesses::EndLeftovers() {
  for (const auto& noted : server_pids_) {
    const int pid = noted.first;
    const nim::process::ProcessIdentity& identity = noted.second;
    // A server that ended long ago may have left its id to another process
    // (ids wrap around quickly on a machine busy with tests).
    if (!nim::process::IsSameProcess(pid, identity)) continue;
    // Each server gets up to 5 s to end by itself before SIGKILL. They are taken one after
    // another, so two that hang cost 10 s.
    SignalProcess(pid, SIGTERM);
    if (!Eventually([&] { return !nim::process::IsSameProcess(pid, identity); }, 5s)) SignalProcess(pid, SIGKILL);
  }
}

std::vector<std::string> RoadProcesses::ServerEnvironment() const {
  // The install step, the activator and the agent all get these variables and so share one root.
  // RootProcesses looks for the NIMBREL_HOME entry as exactly this text, so the two must change
  // together.
  std::vector<std::string> env{"ODBCSYSINI=" + data_.File("odbc"), "ODBCINI=" + data_.File("odbc/user-odbc.ini"),
                               "NIMBREL_HOME=" + root(),           "NIMBREL_DSM_DATA=" + root(),
                               "NIMBREL_ENGINE_DATA=" + root()};
  // Read when a process is started, so a test sets service_timings before Start.
  if (!service_timings.empty()) env.push_back("NIMBREL_OSTREL_TIMINGS=" + service_timings);
  return env;
}

void RoadProcesses::Start() {
  std::filesystem::create_directories(data_.File("odbc"));
  std::filesystem::create_directories(data_.File("bin"));
  // The DSM hosts' messaging library takes client ports of this road's own.
  WriteClientPortSettings(root());
  {
    ChildProcess install({OSTREL_INSTALL, root()}, ServerEnvironment());
    Require(install.Wait(60s) == 0, "the install step failed: " + install.Output());
  }
  // The activator's port is chosen before it binds it; another process may
  // take it in between, and then another is chosen.
  for (int attempt = 1;; ++attempt) {
    activator_port_ = FreeLoopbackPort();
    try {
      StartActivator();
      break;
    } catch (const std::exception&) {
      // StartActivator sets activator_ before it waits, so the output of the failed process can
      // still be read here. Only a taken port is worth another try; any other cause, or the third
      // failure, goes to the caller.
      if (attempt == 3 || activator_->Output().find("Address in use") == std::string::npos) throw;
    }
  }
  const std::string imr = "corbaloc::127.0.0.1:" + std::to_string(activator_port_) + "/ImplRepoService";
  // Every server started on the root listens on the loopback address only.
  data_.Write("Ostrel.ini", "[home]\nhost=127.0.0.1\nNameServicePort=" + std::to_string(names_.port()) +
                                "\nImplRepoServicePort=" + std::to_string(activator_port_) +
                                "\nListenHost=127.0.0.1\n");
  {
    ChildProcess registering({REGISTER_SERVERS, names_.Corbaloc(), imr, root()},
                             {std::string("NIMBREL_BIN=") + BIN_DIR});
    Require(registering.Wait(120s) == 0, "scripts/register-servers failed: " + registering.Output());
  }
  Step("starting the administration service through the activator", [&] {
    orb::ScopedCallTimeout bound(kServiceCall);
    NimActivator::Administration_var activator = Activator();
    // Activated first, because the two names below are looked up once, without a retry: both must
    // be bound when this call returns.
    activator->activate("VODUD");
    CORBA::Object_var obj = Resolve(names_.Corbaloc());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(obj);
    CORBA::Object_var config = orb::ResolveName(context.in(), "ConfigMgr");
    CORBA::Object_var device = orb::ResolveName(context.in(), "DeviceMgr");
    config_ = Nim::ConfigMgr::_narrow(config);
    device_ = Nim::DeviceMgr::_narrow(device);
  });
  // _narrow answers nil, not an exception, for an object of another type, hence the check.
  Require(!CORBA::is_nil(config_) && !CORBA::is_nil(device_), "the administration service's managers are not bound");
}

void RoadProcesses::StartActivator() {
  // The new process is started before the former ChildProcess object is dropped, so a former
  // activator must have ended by now or it would still hold the port.
  activator_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{ACTIVATOR_PROGRAM, "-ORBInitRef", names_.InitRef(), "-ORBendPoint",
                               "giop:tcp:127.0.0.1:" + std::to_string(activator_port_), "-a60000", "-g2000",
                               "-L" + data_.File("activator.log")},
      ServerEnvironment());
  // Callers may contact the activator as soon as this returns; without the wait their first call
  // could come before it listens.
  activator_->WaitForOutput("Activator ready", 20s);
}

void RoadProcesses::KillAndRestartActivator() {
  Server("");  // notes the pids of the servers, for the clean-up
  // SIGKILL cannot be caught, so the activator gets no chance to shut down in order, unlike with
  // Stop.
  activator_->Signal(SIGKILL);
  activator_->Wait(20s);
  // Its port is free again once the killed process is gone; a connection
  // left in TIME_WAIT does not hold a listening port.
  for (int attempt = 1;; ++attempt) {
    try {
      StartActivator();
      break;
    } catch (const std::exception&) {
      // The port stays the same here, unlike in Start, because Ostrel.ini already names it. So a
      // taken port is waited for, with up to five attempts a second apart.
      if (attempt == 5 || activator_->Output().find("Address in use") == std::string::npos) throw;
      std::this_thread::sleep_for(1s);
    }
  }
  // This process's connection to the killed activator is broken: the first
  // call finds that out.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Only the two exceptions of a broken connection are swallowed; any other reaches the caller.
    try {
      Server("");
      return;
    } catch (const CORBA::COMM_FAILURE&) {
    } catch (const CORBA::TRANSIENT&) {
    }
  }
}

NimActivator::Administration_ptr RoadProcesses::Activator() {
  // Made anew from the current port on each call, so no caller holds on to a reference from before
  // a restart. The caller owns the result.
  CORBA::Object_var obj =
      Resolve("corbaloc::127.0.0.1:" + std::to_string(activator_port_) + "/ImplRepoService");
  return NimActivator::Administration::_narrow(obj);
}

std::vector<std::string> RoadProcesses::ReadConfig(const std::string& file) {
  // The two folders come first, so an entry of extra_environment with the same name replaces them.
  std::map<std::string, std::string> values{{"ROAD_HOME", road_dir_}, {"ROAD_DATA", root()}};
  for (const std::string& entry : extra_environment) {
    const size_t equals = entry.find('=');
    // Split at the first "=": "A=b=c" gives A the value "b=c". An entry without "=" is skipped.
    if (equals != std::string::npos) values[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  const auto lookup = [&](const std::string& name, std::string* value) {
    const auto found = values.find(name);
    if (found == values.end()) return false;
    *value = found->second;
    return true;
  };
  std::vector<std::string> lines;
  std::string reason;
  Require(sim::ReadConfigLines(road_dir_ + "/" + file, lookup, &lines, &reason), reason);
  return lines;
}

void RoadProcesses::DefineEngine() {
  Step("defining the engine", [&] {
    std::string reason;
    orb::ScopedCallTimeout bound(kServiceCall);
    Require(sim::DefineEngine(config_.in(), kEngine, ReadConfig("lumbra.ini"), &reason), reason);
  });
}

void RoadProcesses::DefineDsm(const std::string& name, const std::string& config_file) {
  // The default file is named by what follows the first underscore: "WOLVIN_A" gives "A.ini".
  // Without an underscore find answers npos, npos + 1 wraps to 0, and the whole name is used.
  const std::string file = config_file.empty() ? name.substr(name.find('_') + 1) + ".ini" : config_file;
  Step("defining " + name, [&] {
    std::string reason;
    orb::ScopedCallTimeout bound(kServiceCall);
    Require(sim::DefineType(config_.in(), sim::kSampleType, &reason), reason);
    Require(sim::DefineDsm(config_.in(), name, ReadConfig(file), &reason), reason);
  });
}

void RoadProcesses::RegisterHost(const std::string& name) {
  admin::RegistrationSettings settings;
  settings.host = "127.0.0.1";
  settings.naming_port = names_.port();
  settings.imr_port = activator_port_;
  const std::vector<std::string> command = admin::ActivationCommand(name, settings);
  NimActivator::Arguments args;
  args.length(static_cast<CORBA::ULong>(command.size()));
  // Assigning a const char* makes the sequence copy the text, so args does not depend on command.
  for (CORBA::ULong i = 0; i < args.length(); ++i) args[i] = command[i].c_str();
  Step("registering " + name + " with the activator", [&] {
    orb::ScopedCallTimeout bound(kServiceCall);
    NimActivator::Administration_var activator = Activator();
    // The activator must know the name before it can activate it. The folder passed here is the
    // "bin" folder that Start created.
    activator->add(name.c_str(), args, data_.File("bin").c_str(), NimActivator::NORMAL);
    activator->activate(name.c_str());
    // Called for its note of the new host's pid, which the clean-up needs.
    Server(name);
  });
}

bool RoadProcesses::RegisterDsm(const std::string& name) {
  orb::ScopedCallTimeout bound(kServiceCall);
  return config_->RegisterDSM(sim::DsmRecord(name));
}

bool RoadProcesses::StartEngine() {
  orb::ScopedCallTimeout bound(kServiceCall);
  // A refusal or failed activation, both user exceptions, becomes false. System exceptions, such
  // as a lost connection, still reach the caller.
  try {
    NimActivator::Administration_var activator = Activator();
    activator->activate("ZURA_POA");
  } catch (const CORBA::UserException&) {
    return false;
  }
  Server("ZURA_POA");
  const Nim::SEInfo engine = sim::EngineRecord(kEngine);
  // The engine is started first and then initialised with the configuration read back from the
  // manager, so DefineEngine must have stored one.
  if (!device_->StartSyncEngine(engine)) return false;
  Nim::SeqStr_var lines = config_->GetConfigurationExp(kEngine, Nim::se);
  return device_->InitializeSE(engine, lines.in());
}

bool RoadProcesses::StartDs(const std::string& name) {
  orb::ScopedCallTimeout bound(kServiceCall);
  return device_->StartDS(sim::DsmRecord(name));
}

bool RoadProcesses::StartDsm(const std::string& name) {
  orb::ScopedCallTimeout bound(kServiceCall);
  const Nim::DSInfo dsm = sim::DsmRecord(name);
  // Three steps, each needing the one before: start the host, note its pid, then attach and run.
  // The pid is noted before attaching, so a host that fails to attach is still cleaned up.
  if (!device_->StartInitDS(dsm)) return false;
  Server(name);
  return Reattach(name);
}

bool RoadProcesses::Reattach(const std::string& name) {
  orb::ScopedCallTimeout bound(kServiceCall);
  const Nim::DSInfo dsm = sim::DsmRecord(name);
  // Also used alone, for a DSM whose host is already up; a refusal ends it without waiting.
  if (!device_->AttachDS(dsm, sim::EngineRecord(kEngine))) return false;
  Nim::DSMState state = Nim::null;
  // Attached, a DSM comes to ready (or back to running) once its store is
  // reached.
  if (!Eventually([&] {
        // Kept outside the lambda, because the state that ended the wait decides below whether
        // RunDS is needed.
        state = PolledState(name);
        return state == Nim::ready || state == Nim::running;
      }, 30s)) {
    return false;
  }
  // A DSM back in running needs nothing more, and RunDS is left out; one in ready is told to run,
  // and its answer is the result.
  return state == Nim::running || device_->RunDS(dsm);
}

bool RoadProcesses::StopDsm(const std::string& name) {
  orb::ScopedCallTimeout bound(kServiceCall);
  return device_->StopDS(sim::DsmRecord(name));
}

Nim::DSMState RoadProcesses::PolledState(const std::string& name) {
  orb::ScopedCallTimeout bound(kServiceCall);
  Nim::DSInfoSeq_var polled = device_->PollDevices();
  for (CORBA::ULong i = 0; i < polled->length(); ++i) {
    if (name == polled[i].dsmName.in()) return polled[i].state;
  }
  // A DSM missing from the list reads as null, which Reattach takes as not there yet and goes on
  // polling.
  return Nim::null;
}

void RoadProcesses::WriteGoals(const std::vector<std::string>& dsms) {
  std::string reason;
  Require(sim::WriteGoals(data_.File("TERVAK.dat"), sim::GoalsText(kEngine, dsms), &reason), reason);
}

std::unique_ptr<ChildProcess> RoadProcesses::StartAgent() {
  // Written before the agent is started with the root as its working folder, and again at each
  // start, so a test's own edits to the file do not last.
  data_.Write("tervak.ini", "[TERVAK]\nenabled=1\ninterval=0\n");
  std::vector<std::string> env = ServerEnvironment();
  env.push_back(std::string("NIMBREL_TERVAK_TIMINGS=") + kAgentTimings);
  const std::string imr = "ImplRepoService=corbaloc::127.0.0.1:" + std::to_string(activator_port_) + "/ImplRepoService";
  // The caller owns the agent. Its pid is not noted here, so the clean-up of this class does not
  // cover it.
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{TERVAK_PROGRAM, "-ORBInitRef", names_.InitRef(), "-ORBInitRef", imr}, env, root());
}

NimActivator::ServerInfo RoadProcesses::Server(const std::string& name) {
  orb::ScopedCallTimeout bound(std::chrono::milliseconds(30000));
  NimActivator::Administration_var activator = Activator();
  NimActivator::ServerInfoList_var list = activator->list();
  NimActivator::ServerInfo found;
  // The answer for a name that is not listed: stopped, with pid 0. Server("") comes back with this
  // too, having noted the pids on the way.
  found.name = name.c_str();
  found.working_folder = "";
  found.mode = NimActivator::NORMAL;
  found.state = NimActivator::STOPPED;
  found.pid = 0;
  found.started_by_activator = false;
  for (CORBA::ULong i = 0; i < list->length(); ++i) {
    // The list may still show the pid of a server that has ended, by now another program's. Such a
    // pid must not be noted, since EndLeftovers sends signals to what is noted.
    if (list[i].pid > 0 && RunsOurProgram(list[i].pid)) {
      const nim::process::ProcessIdentity identity = nim::process::IdentifyProcess(list[i].pid);
      // The identity is stored beside the pid so that a later check can tell this process from a
      // successor with the same number.
      if (identity.Known()) server_pids_[list[i].pid] = identity;
    }
    if (name == list[i].name.in()) found = list[i];
  }
  return found;
}

int RoadProcesses::Kill(const std::string& name) {
  const int pid = Server(name).pid;
  // Taken before the signal, while the process is there to be identified.
  const nim::process::ProcessIdentity identity = nim::process::IdentifyProcess(pid);
  // pid > 0 is tested before the signal is sent: a stopped server has pid 0, which for kill(2)
  // means the caller's whole process group.
  Require(pid > 0 && identity.Known() && SignalProcess(pid, SIGKILL), name + " has no process to kill");
  NimActivator::ServerInfo now = Server(name);
  // The killed process's id may soon be another's.
  const auto killed_runs = [&] { return nim::process::IsSameProcess(pid, identity); };
  const bool gone = Eventually(
      [&] {
        now = Server(name);
        // Both the process and its listing must be gone. After killing 4100, a listing of
        // "running, 4200" ends the wait, since the server was restarted; "running, 4100" does not.
        return !killed_runs() && (now.state != NimActivator::RUNNING || now.pid != pid);
      },
      30s);
  Require(gone, name + " (pid " + std::to_string(pid) + ") still listed after SIGKILL: state " +
                    std::to_string(static_cast<int>(now.state)) + ", pid " + std::to_string(now.pid) +
                    (killed_runs() ? ", the killed process still exists" : ""));
  return pid;
}

namespace {

// The NUL-separated items of a /proc file; empty when it cannot be read.
std::vector<std::string> ProcItems(const std::string& path) {
  const std::string text = ReadFile(path);
  std::vector<std::string> items;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\0', start);
    // "a\0b\0" gives "a" and "b": the closing NUL adds no empty item, but an empty item in the
    // middle is kept. Text without a closing NUL ends as the last item.
    items.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return items;
}

}  // namespace

std::map<int, std::vector<std::string>> RoadProcesses::RootProcesses() const {
  const std::string home = "NIMBREL_HOME=" + root();
  std::map<int, std::vector<std::string>> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; only the all-digit names are
    // processes, and stoi below needs digits.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    const std::vector<std::string> env = ProcItems(entry.path().string() + "/environ");
    // The whole entry is compared, so a root "/tmp/road1" does not match "/tmp/road10". A process
    // whose environment cannot be read gives no items and is left out.
    if (std::find(env.begin(), env.end(), home) == env.end()) continue;
    std::error_code link_error;
    const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", link_error).string();
    // A zombie has no program any more: it does not run.
    if (link_error || !ProcessExists(pid)) continue;
    std::vector<std::string> line = ProcItems(entry.path().string() + "/cmdline");
    // A process that ends during the scan can leave an empty command line, and the next statement
    // needs a first item.
    if (line.empty()) continue;
    // argv[0] can be a path or any text the starter chose, so the executable's file name takes its
    // place; CountRunning and HostsOf compare with that.
    line[0] = std::filesystem::path(exe).filename().string();
    found[pid] = line;
  }
  return found;
}

int RoadProcesses::CountRunning(const std::string& program) const {
  int count = 0;
  for (const auto& [pid, line] : RootProcesses()) count += line[0] == program ? 1 : 0;
  return count;
}

int RoadProcesses::HostsOf(const std::string& dsm) const {
  int count = 0;
  for (const auto& [pid, line] : RootProcesses()) {
    // The option and name are one argument and must match as a whole: "-sWOLVIN_A" does not count
    // a host of "WOLVIN_AB".
    if (line[0] == "Wolvin" && std::find(line.begin(), line.end(), "-s" + dsm) != line.end()) ++count;
  }
  return count;
}

void RoadProcesses::StopActivator() {
  if (!activator_) return;
  try {
    // The last chance to note the servers for EndLeftovers, as the list cannot be read after Stop.
    // An activator that is already dead does not keep this from going on.
    Server("");
  } catch (...) {
  }
  activator_->Stop();
}

std::string RoadProcesses::ServerOutput(const std::string& name) const { return ReadFile(data_.File(name + ".out")); }

std::string RoadProcesses::AgentLog() const { return ReadFile(data_.File("tervak.log")); }

std::vector<std::string> RoadProcesses::NotUp(const std::vector<std::string>& dsms) {
  try {
    return nim::sim::NotRunning(device(), kEngine, dsms);
  } catch (const CORBA::Exception& ex) {
    // A failed call becomes an entry of the list, so an empty result still means that all are
    // running, and a test that polls can go on while the service is away.
    return {std::string("the service did not answer: ") + ex._name()};
  }
}

}  // namespace nim::test
