#pragma once
// The device manager's servant in the test process: the sync engine found
// through a naming service of the test's own, DSMs bound from stand-in hosts
// in processes of their own, and a recording console callback; shared by
// the device manager's test files.
#include "admin/devices/device_mgr_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <activator.hh>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/level.h"
#include "orb/naming.h"
#include "protocol/messenger.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/naming_service.h"
#include "support/recording_service_cb.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"
#include "thread/worker_thread.h"

namespace nim::admin::device_test {

using nim::test::ChildProcess;
using nim::test::NamingService;
using nim::test::ReadFile;
using nim::test::RecordingServiceCB;
using nim::test::TempDir;
namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The process's message handler is installed once and kept; each test
// starts with an empty record.
class LogLines {
 public:
  static LogLines& Get() {
    static LogLines* const lines = [] {
      auto* created = new LogLines;
      nim::log::SetLowestEnabledLevel(nim::log::kTrace);
      protocol::GetMessenger().setMsgHandler([created](int type, const char* text) { created->Add(type, text); });
      return created;
    }();
    return *lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  std::vector<std::pair<int, std::string>> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The level of the first line that is exactly the text; -1 without one.
  int LevelOf(const std::string& text) {
    for (const auto& line : Lines()) {
      if (line.second == text) return line.first;
    }
    return -1;
  }

 private:
  void Add(int type, const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(type, text);
  }
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

inline Nim::SEInfo Engine(const char* name, const char* configuration = "cfg1") {
  Nim::SEInfo se;
  se.rtrName = name;
  se.marker = "m";
  se.server = "srv";
  se.host = "h";
  se.hostIP = "127.0.0.1";
  se.configurationID = configuration;
  return se;
}

inline Nim::DSInfo Dsm(const char* name) {
  Nim::DSInfo ds;
  ds.dsmName = name;
  ds.state = Nim::running;
  ds.host = ds.hostIP = ds.marker = ds.server = ds.hostLocation = "";
  ds.configurationID = ds.deviceName = ds.deviceLocation = "";
  ds.attached = false;
  ds.autorun = false;
  return ds;
}

inline Nim::SeqStr Lines(const std::vector<std::string>& lines) {
  Nim::SeqStr seq;
  seq.length(static_cast<CORBA::ULong>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
  return seq;
}

inline int Count(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Short pauses and bounds, so that the waits are tested in milliseconds.
inline DeviceMgrTimings QuickTimings() {
  DeviceMgrTimings t;
  t.bind_settle = t.bind_retry = t.bind_after = t.se_retry = 10ms;
  t.se_init_bound = t.se_call_bound = t.naming_bound = t.callback_bound = 2000ms;
  t.initialize_retry = t.activation_settle = t.activation_retry = t.after_activation = 10ms;
  t.exit_settle = 50ms;
  t.sync_first_wait = t.sync_check_interval = 100ms;
  return t;
}

class DeviceMgrTest : public ::testing::Test {
 protected:
  DeviceMgrTest() : dir_("devicemgr") {
    LogLines::Get().Clear();
    CORBA::Object_var obj = nim::test::Resolve(names_.Corbaloc());
    naming_ = CosNaming::NamingContext::_narrow(obj);
  }
  ~DeviceMgrTest() override {
    for (auto& cb : callbacks_) cb->Deactivate();
  }

  DeviceMgr_impl& Make(DeviceMgrTimings timings = QuickTimings(), ConfigMgr_impl* config = nullptr) {
    servant_ = new DeviceMgr_impl(nim::test::TestOrb(), naming_.in(), config, dir_.path(), timings);
    return *servant_.in();
  }

  std::unique_ptr<ChildProcess> StartEngine(std::vector<std::string> script = {}) {
    std::vector<std::string> argv{SYNC_ENGINE_STUB, "-ORBInitRef", names_.InitRef()};
    argv.insert(argv.end(), script.begin(), script.end());
    auto engine = std::make_unique<ChildProcess>(argv);
    engine->WaitForOutput("READY", 20s);
    return engine;
  }

  std::unique_ptr<ChildProcess> StartHost(const std::string& name, std::vector<std::string> script = {}) {
    std::vector<std::string> argv{DSM_HOST_STAND_IN, "-ORBInitRef", names_.InitRef(), "--name", name};
    argv.insert(argv.end(), script.begin(), script.end());
    auto host = std::make_unique<ChildProcess>(argv);
    host->WaitForOutput("READY", 20s);
    return host;
  }

  // The real sync engine, bound as "ZURA", keeping its data in `data`.
  std::unique_ptr<ChildProcess> StartLumbra(const TempDir& data) {
    auto lumbra = std::make_unique<ChildProcess>(
        std::vector<std::string>{LUMBRA_PROGRAM, "-ORBInitRef", names_.InitRef(), "-L" + data.File("Lumbra.log")},
        std::vector<std::string>{"NIMBREL_ENGINE_DATA=" + data.path()});
    lumbra->WaitForOutput("Running server: ZURA_POA", 20s);
    return lumbra;
  }

  // The sample road's engine configuration, its home the road folder beside the programs.
  static std::vector<std::string> SampleEngineLines() {
    std::vector<std::string> lines;
    std::ifstream in(std::string(BIN_DIR) + "/road/lumbra.ini");
    for (std::string line; std::getline(in, line);) {
      const std::string placeholder = "${ROAD_HOME}";
      const auto at = line.find(placeholder);
      if (at != std::string::npos) line.replace(at, placeholder.size(), std::string(BIN_DIR) + "/road");
      lines.push_back(line);
    }
    return lines;
  }

  // A new recording console, activated in the test ORB.
  std::pair<RecordingServiceCB*, Nim::ServiceCB_var> Console() {
    callbacks_.emplace_back(new RecordingServiceCB);
    Nim::ServiceCB_var ref = callbacks_.back()->Activate();
    return {callbacks_.back().in(), ref};
  }

  // A callback reference to a process that is gone: nothing listens on its port.
  Nim::ServiceCB_ptr GoneConsole() {
    const std::string ref = "corbaloc::127.0.0.1:" + std::to_string(nim::test::FreeLoopbackPort()) + "/Console";
    CORBA::Object_var obj = nim::test::Resolve(ref);
    return Nim::ServiceCB::_unchecked_narrow(obj);
  }

  std::string File(const char* name) { return ReadFile(dir_.File(name)); }

  NamingService names_;
  TempDir dir_;
  CosNaming::NamingContext_var naming_;
  PortableServer::Servant_var<DeviceMgr_impl> servant_;
  std::vector<PortableServer::Servant_var<RecordingServiceCB>> callbacks_;
};

// ------------------------------------------------------------ sync engine

// The DSM hosts as processes: copies of the DSM-host stand-in named Wolvin
// in a programs folder of their own, an activator some of them announce
// themselves to, and a copy under another name that must never be touched.
// The activator runs from a copy in the same folder, so that the "Wolvin"
// of a registration it starts is the stand-in.
class HostProcessTest : public DeviceMgrTest {
 protected:
  HostProcessTest() {
    fs::create_directories(dir_.File("programs"));
    fs::copy_file(DSM_HOST_STAND_IN, Host());
    fs::copy_file(DSM_HOST_STAND_IN, dir_.File("programs/Other"));
    fs::copy_file(ACTIVATOR_PROGRAM, dir_.File("programs/activator"));
    imr_port_ = nim::test::FreeLoopbackPort();
    activator_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{dir_.File("programs/activator"), "-ORBInitRef", names_.InitRef(), "-ORBendPoint",
                                 "giop:tcp:127.0.0.1:" + std::to_string(imr_port_)},
        std::vector<std::string>{"NIMBREL_HOME=" + dir_.path(), std::string("LD_LIBRARY_PATH=") + BIN_DIR});
    activator_->WaitForOutput("Activator ready", 20s);
    CORBA::Object_var obj = nim::test::Resolve(ImrRef());
    admin_ = NimActivator::Administration::_narrow(obj);
  }
  std::string Host() const { return dir_.File("programs/Wolvin"); }
  std::string ImrRef() const { return "corbaloc::127.0.0.1:" + std::to_string(imr_port_) + "/ImplRepoService"; }

  static DeviceMgrTimings HostTimings() {
    DeviceMgrTimings timings = QuickTimings();
    timings.kill_grace = 300ms;
    return timings;
  }
  DeviceMgr_impl& MakeForHosts(DeviceMgrTimings timings = HostTimings(), ConfigMgr_impl* config = nullptr) {
    DeviceMgr_impl& mgr = Make(timings, config);
    mgr.SetHostProgram(Host());
    CORBA::Object_var imr = nim::test::Resolve(ImrRef());
    mgr.SetImplRepoService(imr.in());
    return mgr;
  }

  // A host for `name`, from the programs folder; registered with the
  // activator and announced to it when `announce`.
  std::unique_ptr<ChildProcess> Start(const std::string& program, const std::string& name, bool announce,
                                      std::vector<std::string> more = {}) {
    std::vector<std::string> argv{program, "-ORBInitRef", names_.InitRef(), "--name", name};
    if (announce) {
      NimActivator::Arguments args;
      args.length(1);
      args[0] = "Wolvin";
      admin_->add(name.c_str(), args, "", NimActivator::MANUAL);
      argv.insert(argv.end(), {"-ORBInitRef", "ImplRepoService=" + ImrRef(), "--announce"});
    }
    argv.insert(argv.end(), more.begin(), more.end());
    // The copies find the libraries of the programs they were copied from.
    auto host = std::make_unique<ChildProcess>(argv, std::vector<std::string>{std::string("LD_LIBRARY_PATH=") + BIN_DIR});
    host->WaitForOutput("READY", 20s);
    return host;
  }

  // Registers the stand-in for `name` with the activator, started on the
  // first call, and binds the indirect reference as a seed run would.
  void RegisterWithActivator(const std::string& name) {
    NimActivator::Arguments args;
    const std::vector<std::string> words{"Wolvin", "-ORBInitRef", names_.InitRef(), "-ORBInitRef",
                                         "ImplRepoService=" + ImrRef(), "--name", name, "--announce", "--control"};
    args.length(static_cast<CORBA::ULong>(words.size()));
    for (CORBA::ULong i = 0; i < args.length(); ++i) args[i] = words[i].c_str();
    admin_->add(name.c_str(), args, "", NimActivator::NORMAL);
    CORBA::Object_var indirect = admin_->indirect_reference(name.c_str(), "DSM", "IDL:DSM:1.0");
    nim::orb::BindName(naming_.in(), name, indirect.in());
  }
  // The pid the activator knows for the running server; 0 when none.
  int ActivatorPid(const std::string& name) {
    NimActivator::ServerInfoList_var list = admin_->list();
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
      if (name == list[i].name.in() && list[i].state == NimActivator::RUNNING) return list[i].pid;
    }
    return 0;
  }

  int imr_port_ = 0;
  std::unique_ptr<ChildProcess> activator_;
  NimActivator::Administration_var admin_;
};
}  // namespace nim::admin::device_test
