// The activator as its users meet it: the program with its command-line
// client, the framework's demo server registered with it, and clients
// calling through the naming service.
#include <activator.hh>
#include <demo.hh>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "orb/call_timeout.h"
#include "orb/naming.h"
#include "process/started_program.h"
#include "support/count_of.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace nim::activator {
namespace {

using nim::test::CountOf;

using namespace std::chrono_literals;
using test::ChildProcess;


// The activator on a free port with its installation root in a temporary
// folder; it can be restarted on the same port and root.
class ActivatorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::FreeLoopbackPort();
    Start();
  }
  void TearDown() override {
    if (activator_) activator_->Stop();
  }

  void Start() {
    activator_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{program_, "-ORBInitRef", names_.InitRef(), "-ORBendPoint",
                                 "giop:tcp:127.0.0.1:" + std::to_string(port_), "-a15000", "-g1000"},
        std::vector<std::string>{"NIMBREL_HOME=" + home_.path(), std::string("LD_LIBRARY_PATH=") + BIN_DIR});
    activator_->WaitForOutput("Activator ready", 20s);
  }
  // The activator runs from a programs folder of the test's own, with a
  // copy of the demo server, so that the test can replace its files.
  void UseOwnPrograms() {
    std::filesystem::create_directories(home_.File("programs"));
    std::filesystem::copy_file(ACTIVATOR_PROGRAM, home_.File("programs/activator"));
    std::filesystem::copy_file(DEMO_SERVER, home_.File("programs/demo_server"));
    program_ = home_.File("programs/activator");
    ASSERT_EQ(activator_->Stop(), 0) << activator_->Output();
    Start();
  }
  void Restart() {
    ASSERT_EQ(activator_->Stop(), 0) << activator_->Output();
    Start();
  }

  std::string Ref() const { return "corbaloc::127.0.0.1:" + std::to_string(port_) + "/ImplRepoService"; }

  // DEMO and OTHER registered and running: DEMO started by a call through
  // its indirect reference (`held`), OTHER by activate.
  void RunDemoAndOther(nimtest::Demo_var& held) {
    ASSERT_EQ(Imr({"add", "DEMO", "-c", DemoCommand("DEMO")}), 0);
    ASSERT_EQ(Imr({"add", "OTHER", "-c", DemoCommand("OTHER")}), 0);
    BindIndirect("DEMO");
    held = Lookup("DEMO");
    CORBA::String_var echoed = held->Echo("before");
    ASSERT_EQ(Imr({"activate", "OTHER"}), 0);
  }

  // Kills the activator as a crash would; its servers run on.
  void Crash() {
    activator_->Signal(SIGKILL);
    activator_->Wait(10s);
  }

  // Makes `program` in the programs folder a wrapper script that sets the
  // environment and execs a copy of the demo server by another name in
  // another folder, as sites start their servers.
  void WriteWrapper(const std::string& program) {
    std::filesystem::create_directories(home_.File("real"));
    if (!std::filesystem::exists(home_.File("real/server-bin"))) {
      std::filesystem::copy_file(DEMO_SERVER, home_.File("real/server-bin"));
    }
    home_.Write("programs/" + program,
                "#!/bin/sh\nSITE_SETTING=1; export SITE_SETTING\nexec " + home_.File("real/server-bin") + " \"$@\"\n");
    std::filesystem::permissions(home_.File("programs/" + program), std::filesystem::perms::owner_all);
  }

  // Runs nimbrel-imr; answers its exit code and leaves its output in `output`.
  int Imr(std::vector<std::string> words, std::string* output = nullptr) {
    std::vector<std::string> argv{IMR_PROGRAM, "-ORBInitRef", "ImplRepoService=" + Ref()};
    argv.insert(argv.end(), words.begin(), words.end());
    ChildProcess imr(argv);
    const int code = imr.Wait(60s);
    if (output != nullptr) *output = imr.Output();
    return code;
  }

  NimActivator::Administration_ptr Admin() {
    CORBA::Object_var obj = test::Resolve(Ref());
    return NimActivator::Administration::_narrow(obj);
  }

  // The -c text that registers the demo server under `name`.
  std::string DemoCommand(const std::string& name, const std::string& program = "demo_server") {
    return program + " -ORBUseIMR 1 -s" + name + " -ORBInitRef " + names_.InitRef() +
           " -ORBInitRef ImplRepoService=" + Ref();
  }

  // Binds the indirect reference of the demo object as `name`, as a seed
  // run would.
  void BindIndirect(const std::string& name) {
    NimActivator::Administration_var admin = Admin();
    CORBA::Object_var indirect = admin->indirect_reference(name.c_str(), "THE_DEMO", "IDL:nimtest/Demo:1.0");
    CORBA::Object_var root = test::Resolve(names_.Corbaloc());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root);
    orb::BindName(context.in(), name, indirect.in());
  }

  nimtest::Demo_ptr Lookup(const std::string& name) {
    CORBA::Object_var root = test::Resolve(names_.Corbaloc());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root);
    CORBA::Object_var obj = orb::ResolveName(context.in(), name);
    return nimtest::Demo::_unchecked_narrow(obj);
  }

  // A new client reaches DEMO through the naming service and the
  // activator. A connection this process held to a killed activator fails
  // its first call, so a few tries are allowed.
  void EchoThroughANewLookup(const std::string& when) {
    for (int attempt = 0;; ++attempt) {
      try {
        nimtest::Demo_var fresh = Lookup("DEMO");
        CORBA::String_var answer = fresh->Echo(when.c_str());
        EXPECT_STREQ(answer.in(), when.c_str());
        return;
      } catch (const CORBA::COMM_FAILURE& ex) {
        if (attempt < 3) continue;
        ADD_FAILURE() << when << ": a call through the naming service failed: " << ex._name() << "\n"
                      << activator_->Output();
        return;
      }
    }
  }

  NimActivator::ServerInfo Info(const std::string& name) {
    NimActivator::Administration_var admin = Admin();
    NimActivator::ServerInfoList_var list = admin->list();
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
      if (name == list[i].name.in()) return list[i];
    }
    ADD_FAILURE() << name << " is not listed";
    return NimActivator::ServerInfo();
  }

  // After a kill of the activator this process's connection to it is
  // broken; the first call finds that out.
  void Reconnect() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      try {
        NimActivator::Administration_var admin = Admin();
        NimActivator::ServerInfoList_var list = admin->list();
        return;
      } catch (const CORBA::COMM_FAILURE&) {
      } catch (const CORBA::TRANSIENT&) {
      }
    }
  }

  // How many times the activator started the server.
  size_t Starts(const std::string& name) {
    return CountOf(test::ReadFile(home_.File(name + ".out")), "Initializing:");
  }

  test::NamingService names_;
  test::TempDir home_;
  std::string program_ = ACTIVATOR_PROGRAM;
  int port_ = 0;
  std::unique_ptr<ChildProcess> activator_;
};

TEST_F(ActivatorFixture, ClientRegistersListsRemovesAndRegistrationsSurviveARestart) {
  const std::string command = "Wolvin -ORBUseIMR 1 -sDSM1 -ORBInitRef NameService=corbaloc::h:10013/NameService "
                              "-ORBInitRef ImplRepoService=corbaloc::h:10014/ImplRepoService -v -M -t0 "
                              "-L../DSM1.log:3000.30";
  ASSERT_EQ(Imr({"add", "DSM1", "-c", command}), 0);
  ASSERT_EQ(Imr({"add", "DSM1", "-c", command, "-a", "manual"}), 0);  // replaces
  std::string out;
  ASSERT_EQ(Imr({"list"}, &out), 0);
  EXPECT_EQ(CountOf("\n" + out, "\nDSM1 "), 1u) << out;
  EXPECT_NE(out.find("command=" + command), std::string::npos) << out;

  Restart();
  const NimActivator::ServerInfo info = Info("DSM1");
  const std::vector<std::string> expected{"Wolvin", "-ORBUseIMR", "1", "-sDSM1", "-ORBInitRef",
                                          "NameService=corbaloc::h:10013/NameService", "-ORBInitRef",
                                          "ImplRepoService=corbaloc::h:10014/ImplRepoService", "-v", "-M", "-t0",
                                          "-L../DSM1.log:3000.30"};
  ASSERT_EQ(info.args.length(), expected.size());
  for (CORBA::ULong i = 0; i < info.args.length(); ++i) EXPECT_EQ(expected[i], info.args[i].in());
  EXPECT_EQ(info.mode, NimActivator::MANUAL);
  EXPECT_EQ(info.state, NimActivator::STOPPED);

  ASSERT_EQ(Imr({"update", "NOPE", "-c", "Wolvin"}, &out), 1);
  ASSERT_EQ(Imr({"remove", "DSM1"}), 0);
  ASSERT_EQ(Imr({"list"}, &out), 0);
  EXPECT_EQ(out.find("DSM1"), std::string::npos) << out;
  EXPECT_EQ(Imr({"remove", "DSM1"}, &out), 1);
  EXPECT_NE(out.find("no server is registered"), std::string::npos) << out;
}

TEST_F(ActivatorFixture, RefusesShellsAndBadNamesAndRegistersNothing) {
  struct Case {
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {{"add", "X", "-c", "/bin/sh -c id"}},
      {{"add", "X", "-c", "../sh -c id"}},
      {{"add", "a;b", "-c", "Wolvin"}},
      {{"add", "a$(id)", "-c", "Wolvin"}},
      {{"add", "a b", "-c", "Wolvin"}},
      {{"add", std::string(300, 'n'), "-c", "Wolvin"}},
      {{"add", "X", "-c", "Wolvin \"unbalanced"}},
      {{"add", "X", "-c", "Wolvin", "-a", "sometimes"}},
      {{"add", "X"}},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Imr(c.words, &out), 1) << c.words[1];
    EXPECT_NE(out.find("nimbrel-imr: "), std::string::npos) << out;
  }
  // The activator refuses them too, for clients other than nimbrel-imr.
  NimActivator::Administration_var admin = Admin();
  NimActivator::Arguments shell;
  shell.length(3);
  shell[0] = "/bin/sh";
  shell[1] = "-c";
  shell[2] = "id";
  EXPECT_THROW(admin->add("X", shell, "", NimActivator::NORMAL), NimActivator::Refused);
  NimActivator::Arguments fine;
  fine.length(1);
  fine[0] = "Wolvin";
  EXPECT_THROW(admin->add("a;b", fine, "", NimActivator::NORMAL), NimActivator::Refused);
  NimActivator::ServerInfoList_var list = admin->list();
  EXPECT_EQ(list->length(), 0u);
  EXPECT_FALSE(test::ReadFile(home_.File("activator.registrations")).size() > 0);
}

TEST_F(ActivatorFixture, CallsStartOneServerAndComeBackAfterItDies) {
  ASSERT_EQ(Imr({"add", "DEMO", "-c", DemoCommand("DEMO")}), 0);
  BindIndirect("DEMO");
  EXPECT_EQ(Info("DEMO").state, NimActivator::STOPPED);

  // Five first calls at once start one process, and all succeed.
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&] {
      try {
        nimtest::Demo_var demo = Lookup("DEMO");
        CORBA::String_var back = demo->Echo("hello");
        if (std::string(back.in()) == "hello") ++answered;
      } catch (const CORBA::Exception& ex) {
        ADD_FAILURE() << ex._name();
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 5);
  EXPECT_EQ(Starts("DEMO"), 1u);
  NimActivator::ServerInfo info = Info("DEMO");
  EXPECT_EQ(info.state, NimActivator::RUNNING);
  EXPECT_TRUE(info.started_by_activator);
  ASSERT_GT(info.pid, 0);
  std::string out;
  ASSERT_EQ(Imr({"list"}, &out), 0);
  EXPECT_NE(out.find("pid=" + std::to_string(info.pid)), std::string::npos) << out;

  // The client keeps its reference; the server is killed under it.
  nimtest::Demo_var held = Lookup("DEMO");
  CORBA::String_var first = held->Echo("before");
  const int old_pid = info.pid;
  ASSERT_TRUE(process::SignalIfSame(old_pid, process::IdentifyProcess(old_pid), true));
  activator_->WaitUntil([&] { return Info("DEMO").state != NimActivator::RUNNING; }, 10s, "the death noticed");
  CORBA::String_var again = held->Echo("after");
  EXPECT_STREQ(again.in(), "after");
  EXPECT_EQ(Starts("DEMO"), 2u);
  info = Info("DEMO");
  EXPECT_NE(info.pid, old_pid);

  // In manual mode a call on the stopped server fails and starts nothing,
  // until the server is activated.
  ASSERT_EQ(Imr({"update", "DEMO", "-c", DemoCommand("DEMO"), "-a", "manual"}), 0);
  ASSERT_TRUE(process::SignalIfSame(info.pid, process::IdentifyProcess(info.pid), true));
  activator_->WaitUntil([&] { return Info("DEMO").state != NimActivator::RUNNING; }, 10s, "the death noticed");
  EXPECT_THROW(held->Echo("refused"), CORBA::TRANSIENT);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Starts("DEMO"), 2u);
  EXPECT_EQ(Info("DEMO").state, NimActivator::DIED);
  ASSERT_EQ(Imr({"activate", "DEMO"}), 0);
  EXPECT_EQ(Info("DEMO").state, NimActivator::RUNNING);
  CORBA::String_var last = held->Echo("activated");
  EXPECT_STREQ(last.in(), "activated");
  EXPECT_EQ(Starts("DEMO"), 3u);

  // Stopping the activator stops the server it started.
  const int running = Info("DEMO").pid;
  const process::ProcessIdentity identity = process::IdentifyProcess(running);
  ASSERT_TRUE(identity.Known());
  EXPECT_EQ(activator_->Stop(), 0);
  EXPECT_FALSE(process::IsSameProcess(running, identity));
  activator_.reset();
}

TEST_F(ActivatorFixture, ActivateAndShutdown) {
  ASSERT_EQ(Imr({"add", "DEMO", "-c", DemoCommand("DEMO")}), 0);
  // Returns once the server has announced itself.
  ASSERT_EQ(Imr({"activate", "DEMO"}), 0);
  NimActivator::ServerInfo info = Info("DEMO");
  EXPECT_EQ(info.state, NimActivator::RUNNING);
  ASSERT_EQ(Imr({"activate", "DEMO"}), 0);  // already running: nothing more starts
  EXPECT_EQ(Starts("DEMO"), 1u);
  ASSERT_EQ(Imr({"shutdown", "DEMO"}), 0);
  info = Info("DEMO");
  EXPECT_EQ(info.state, NimActivator::STOPPED);  // it said so
  EXPECT_EQ(info.pid, 0);

  // A program that ends at once fails for its end, not at the start-up
  // time-out.
  ASSERT_EQ(Imr({"add", "QUITTER", "-c", "nimbrel-imr"}), 0);
  std::string out;
  EXPECT_EQ(Imr({"activate", "QUITTER"}, &out), 1);
  EXPECT_NE(out.find("activation failed: QUITTER ended before it announced itself"), std::string::npos) << out;
  // A program that is not there cannot be started.
  ASSERT_EQ(Imr({"add", "MISSING", "-c", "no_such_program"}), 0);
  EXPECT_EQ(Imr({"activate", "MISSING"}, &out), 1);
  EXPECT_NE(out.find("activation failed"), std::string::npos) << out;
  EXPECT_EQ(Imr({"activate", "UNKNOWN"}, &out), 1);
  EXPECT_NE(out.find("no server is registered as \"UNKNOWN\""), std::string::npos) << out;

  // A server that ignores the request and SIGTERM is killed.
  ASSERT_EQ(Imr({"add", "STUBBORN", "-c", DemoCommand("STUBBORN", "stubborn_server")}), 0);
  ASSERT_EQ(Imr({"activate", "STUBBORN"}), 0);
  info = Info("STUBBORN");
  ASSERT_GT(info.pid, 0);
  const process::ProcessIdentity identity = process::IdentifyProcess(info.pid);
  ASSERT_EQ(Imr({"shutdown", "STUBBORN"}), 0);
  EXPECT_FALSE(process::IsSameProcess(info.pid, identity));
  EXPECT_NE(activator_->Output().find("did not end on SIGTERM; SIGKILL sent"), std::string::npos);
}

TEST_F(ActivatorFixture, StoppingDuringAStartEndsPromptlyAndLeavesNothingRunning) {
  // Without -ORBUseIMR it never announces itself, but binds its object.
  ASSERT_EQ(Imr({"add", "SILENT", "-c", "demo_server -sSILENT -ORBInitRef " + names_.InitRef()}), 0);
  std::thread caller([&] {
    NimActivator::Administration_var admin = Admin();
    EXPECT_THROW(admin->activate("SILENT"), CORBA::Exception);  // failed or cut off
  });
  nimtest::Demo_var silent;
  activator_->WaitUntil(
      [&] {
        try {
          silent = Lookup("SILENT");
          return true;
        } catch (const CosNaming::NamingContext::NotFound&) {
          return false;
        }
      },
      20s, "the silent server's binding");
  CORBA::String_var alive = silent->Echo("alive");
  EXPECT_EQ(activator_->Stop(), 0) << activator_->Output();
  // The stop ended the start's wait, not the 15 s start-up time-out.
  EXPECT_EQ(activator_->Output().find("did not announce itself"), std::string::npos) << activator_->Output();
  caller.join();
  activator_.reset();
  orb::ScopedCallTimeout bound(5000ms);
  EXPECT_THROW(silent->Echo("gone"), CORBA::SystemException);
}

TEST_F(ActivatorFixture, SeedRunBindsAnIndirectReference) {
  ASSERT_EQ(Imr({"add", "SEED", "-c", DemoCommand("SEED")}), 0);
  ChildProcess seed({DEMO_SERVER, "-ORBUseIMR", "1", "-sSEED", "-t2", "-ORBInitRef",
                     "ImplRepoService=" + Ref(), "-ORBInitRef", names_.InitRef()});
  seed.WaitUntil([&] { return Info("SEED").state == NimActivator::RUNNING; }, 20s, "the seed run announced");
  EXPECT_FALSE(Info("SEED").started_by_activator);  // started by hand
  EXPECT_EQ(seed.Wait(20s), 0);
  EXPECT_EQ(Info("SEED").state, NimActivator::STOPPED);  // it said it ended

  nimtest::Demo_var demo = Lookup("SEED");
  CORBA::String_var back = demo->Echo("seeded");
  EXPECT_STREQ(back.in(), "seeded");
  EXPECT_EQ(Starts("SEED"), 1u);
  EXPECT_TRUE(Info("SEED").started_by_activator);
}

TEST_F(ActivatorFixture, ServerWithoutItsActivatorBindsDirectly) {
  // Not registered: the server warns and binds its own reference.
  ChildProcess server({DEMO_SERVER, "-ORBUseIMR", "1", "-sLONER", "-ORBInitRef", "ImplRepoService=" + Ref(),
                       "-ORBInitRef", names_.InitRef()});
  server.WaitForOutput("binding direct references", 20s);
  nimtest::Demo_var demo;
  server.WaitUntil(
      [&] {
        try {
          demo = Lookup("LONER");
          return true;
        } catch (const CosNaming::NamingContext::NotFound&) {
          return false;
        }
      },
      20s, "the binding");
  CORBA::String_var back = demo->Echo("direct");
  EXPECT_STREQ(back.in(), "direct");
  server.Stop();

  // The activator is gone: the same.
  const int dead = test::FreeLoopbackPort();
  ChildProcess orphan({DEMO_SERVER, "-ORBUseIMR", "1", "-sORPHAN", "-ORBInitRef",
                       "ImplRepoService=corbaloc::127.0.0.1:" + std::to_string(dead) + "/ImplRepoService",
                       "-ORBInitRef", names_.InitRef()});
  orphan.WaitForOutput("The activator cannot be reached", 20s);
  orphan.WaitForOutput("Running server: ORPHAN", 20s);
  demo = Lookup("ORPHAN");
  back = demo->Echo("still");
  EXPECT_STREQ(back.in(), "still");
}

// A name belongs to one program and one process: an add over a
// registration of another program is refused (an update replaces it), and a
// second process announcing itself under a name whose server runs is
// refused and ends, leaving the first one serving.
TEST_F(ActivatorFixture, ANameIsNeitherTakenOverNorServedTwice) {
  ASSERT_EQ(Imr({"add", "DEMO", "-c", DemoCommand("DEMO")}), 0);
  std::string out;
  EXPECT_EQ(Imr({"add", "DEMO", "-c", DemoCommand("DEMO", "stubborn_server")}, &out), 1);
  EXPECT_NE(out.find("registered already for the program demo_server"), std::string::npos) << out;
  EXPECT_STREQ(Info("DEMO").args[0].in(), "demo_server");
  // The same program again replaces its own registration.
  EXPECT_EQ(Imr({"add", "DEMO", "-c", DemoCommand("DEMO") + " -v"}), 0);
  EXPECT_EQ(Info("DEMO").args.length(), 9u);

  ASSERT_EQ(Imr({"activate", "DEMO"}), 0);
  BindIndirect("DEMO");
  const int first = Info("DEMO").pid;
  ASSERT_GT(first, 0);
  ChildProcess second({DEMO_SERVER, "-ORBUseIMR", "1", "-sDEMO", "-ORBInitRef", names_.InitRef(), "-ORBInitRef",
                       "ImplRepoService=" + Ref()});
  EXPECT_EQ(second.Wait(30s), 1) << second.Output();
  EXPECT_NE(second.Output().find("runs already as pid " + std::to_string(first)), std::string::npos)
      << second.Output();
  const NimActivator::ServerInfo info = Info("DEMO");
  EXPECT_EQ(info.state, NimActivator::RUNNING);
  EXPECT_EQ(info.pid, first);
  nimtest::Demo_var demo = Lookup("DEMO");
  CORBA::String_var back = demo->Echo("still one");
  EXPECT_STREQ(back.in(), "still one");
  EXPECT_EQ(Starts("DEMO"), 1u);

  // Update replaces a registration whatever its program.
  EXPECT_EQ(Imr({"update", "DEMO", "-c", DemoCommand("DEMO", "stubborn_server")}), 0);
  EXPECT_STREQ(Info("DEMO").args[0].in(), "stubborn_server");
}

// Killed with SIGKILL, the activator leaves its servers running (each in a
// session of its own); started again it adopts them instead of starting
// each a second time: calls reach the same process, a shutdown ends it, and
// stopping the activator ends the ones it adopted.
TEST_F(ActivatorFixture, ARestartedActivatorAdoptsTheServersThatStillRun) {
  nimtest::Demo_var held;
  ASSERT_NO_FATAL_FAILURE(RunDemoAndOther(held));
  const int demo = Info("DEMO").pid, other = Info("OTHER").pid;
  const process::ProcessIdentity demo_identity = process::IdentifyProcess(demo);
  const process::ProcessIdentity other_identity = process::IdentifyProcess(other);

  activator_->Signal(SIGKILL);
  activator_->Wait(10s);
  ASSERT_TRUE(process::IsSameProcess(demo, demo_identity));
  Start();
  Reconnect();
  EXPECT_NE(activator_->Output().find("Server DEMO (pid " + std::to_string(demo) + ") still runs"),
            std::string::npos)
      << activator_->Output();
  for (const auto& [name, pid] : {std::pair<std::string, int>{"DEMO", demo}, {"OTHER", other}}) {
    const NimActivator::ServerInfo info = Info(name);
    EXPECT_EQ(info.state, NimActivator::RUNNING) << name;
    EXPECT_EQ(info.pid, pid) << name;
    EXPECT_TRUE(info.started_by_activator) << name;
  }
  CORBA::String_var after = held->Echo("after");
  EXPECT_STREQ(after.in(), "after");
  EXPECT_EQ(Starts("DEMO"), 1u);

  // A second restart in a row adopts them again.
  activator_->Signal(SIGKILL);
  activator_->Wait(10s);
  Start();
  Reconnect();
  EXPECT_EQ(Info("DEMO").pid, demo);

  ASSERT_EQ(Imr({"shutdown", "DEMO"}), 0);
  EXPECT_FALSE(process::IsSameProcess(demo, demo_identity));
  EXPECT_NE(Info("DEMO").state, NimActivator::RUNNING);
  EXPECT_EQ(activator_->Stop(), 0);
  EXPECT_FALSE(process::IsSameProcess(other, other_identity));
  activator_.reset();
}

// A process file that does not parse, or names processes that are gone,
// adopts nothing and starts nothing.
TEST_F(ActivatorFixture, AStaleOrBrokenProcessFileAdoptsNothing) {
  ASSERT_EQ(Imr({"add", "DEMO", "-c", DemoCommand("DEMO")}), 0);
  ASSERT_EQ(activator_->Stop(), 0);
  home_.Write("activator.processes", "DEMO 1 5 1 IOR:00 /bin/init\nDEMO x\n\nDEMO 999999999 1 1 - /nowhere\n");
  Start();
  EXPECT_EQ(Info("DEMO").state, NimActivator::STOPPED);
  EXPECT_EQ(Info("DEMO").pid, 0);
  EXPECT_EQ(Starts("DEMO"), 0u);
}

}  // namespace
// A server the killed activator had started but that had not announced
// itself cannot be reached: the restarted activator ends it rather than
// leave it beside the one the next call starts. Here it was started through
// a wrapper script, and frozen: the processes file names the program the
// script exec'd, and SIGKILL follows the SIGTERM it cannot act on.
TEST_F(ActivatorFixture, AStartedButUnannouncedServerIsEndedAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(UseOwnPrograms());
  WriteWrapper("mute");
  // Without -ORBUseIMR the demo server never announces itself.
  ASSERT_EQ(Imr({"add", "MUTE", "-c", "mute -sMUTE -ORBInitRef " + names_.InitRef()}), 0);
  ChildProcess activating({IMR_PROGRAM, "-ORBInitRef", "ImplRepoService=" + Ref(), "activate", "MUTE"});
  int pid = 0;
  activator_->WaitUntil(
      [&] {
        const std::string line = test::ReadFile(home_.File("activator.processes"));
        if (line.rfind("MUTE ", 0) != 0 || line.find(home_.File("real/server-bin")) == std::string::npos) return false;
        pid = std::atoi(line.c_str() + 5);
        return pid > 0;
      },
      20s, "the started server in the processes file, running the program its wrapper exec'd");
  const process::ProcessIdentity identity = process::IdentifyProcess(pid);
  ASSERT_TRUE(identity.Known());
  ASSERT_TRUE(nim::test::StopProcess(pid));
  Crash();
  ASSERT_TRUE(process::IsSameProcess(pid, identity));
  Start();
  activator_->WaitUntil([&] { return !process::IsSameProcess(pid, identity); }, 20s, "the unannounced server's end");
  EXPECT_NE(activator_->Output().find("Server MUTE (pid " + std::to_string(pid) + ") still runs from before this "
                                      "activator started but cannot be adopted; ending it"),
            std::string::npos)
      << activator_->Output();
  // The line is written just after the signal.
  activator_->WaitForOutput("Server MUTE (pid " + std::to_string(pid) + ") did not end on SIGTERM; SIGKILL sent", 10s);
  Reconnect();
  EXPECT_NE(Info("MUTE").state, NimActivator::RUNNING);
  activator_->WaitUntil([&] { return test::ReadFile(home_.File("activator.processes")).empty(); }, 10s,
                        "the ended server's line to go");
}

// What the process's descriptors lead to (files, sockets, pipes), the
// devices left out.
std::set<std::string> OpenTargets(int pid) {
  std::set<std::string> targets;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string text = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && !text.empty() && text.rfind("/dev/", 0) != 0) targets.insert(text);
  }
  return targets;
}

// A server whose program file is replaced while it runs (a build or an
// upgrade) is still the server that runs: the activator lists it, calls
// reach it and start no second copy, also after a kill -9 of the activator,
// with the processes file as this activator writes it and as earlier ones
// wrote it (without the program file's device and inode).
TEST_F(ActivatorFixture, AReplacedProgramFileStartsNoSecondServer) {
  ASSERT_NO_FATAL_FAILURE(UseOwnPrograms());
  ASSERT_EQ(Imr({"add", "DEMO", "-c", DemoCommand("DEMO")}), 0);
  BindIndirect("DEMO");
  nimtest::Demo_var held = Lookup("DEMO");
  CORBA::String_var echoed = held->Echo("first");
  const int pid = Info("DEMO").pid;
  ASSERT_GT(pid, 0);
  const process::ProcessIdentity identity = process::IdentifyProcess(pid);

  // Replaced as a build does: a new file renamed over the old one.
  const std::string program = home_.File("programs/demo_server");
  std::filesystem::copy_file(program, program + ".new");
  ASSERT_EQ(std::rename((program + ".new").c_str(), program.c_str()), 0);
  const std::string link = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
  ASSERT_NE(link.find(" (deleted)"), std::string::npos) << link;

  const auto expect_the_one_server = [&](const std::string& when) {
    const NimActivator::ServerInfo info = Info("DEMO");
    EXPECT_EQ(info.state, NimActivator::RUNNING) << when << activator_->Output();
    EXPECT_EQ(info.pid, pid) << when;
    EchoThroughANewLookup(when);
    EXPECT_EQ(Starts("DEMO"), 1u) << when;
    EXPECT_TRUE(process::IsSameProcess(pid, identity)) << when;
    EXPECT_EQ(activator_->Output().find("ended without saying so"), std::string::npos) << when;
  };
  expect_the_one_server("replaced");

  activator_->Signal(SIGKILL);
  activator_->Wait(10s);
  Start();
  Reconnect();
  expect_the_one_server("restarted");

  // The line as an earlier activator wrote it: no device and inode.
  activator_->Signal(SIGKILL);
  activator_->Wait(10s);
  std::istringstream lines(test::ReadFile(home_.File("activator.processes")));
  std::string line, old_form;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, pid_text, start, ours, control, device, inode, executable;
    fields >> name >> pid_text >> start >> ours >> control >> device >> inode;
    std::getline(fields, executable);
    ASSERT_EQ(executable, " " + program) << line;
    old_form += name + " " + pid_text + " " + start + " " + ours + " " + control + executable + "\n";
  }
  home_.Write("activator.processes", old_form);
  Start();
  Reconnect();
  expect_the_one_server("restarted from an earlier activator's file");

  EXPECT_EQ(activator_->Stop(), 0);
  EXPECT_TRUE(process::IsGone(pid, identity));
  activator_.reset();
}

// Servers started by an activator, and one started by hand, outlive it and
// every restart it makes from another programs folder: a rebuild in place,
// a move of the folder, a copy into a new one. Each time the restarted
// activator adopts them, calls reach them, nothing starts a second copy and
// the processes file keeps naming them; its stop ends those it answers for.
TEST_F(ActivatorFixture, AnActivatorRestartedFromAnotherProgramsFolderAdoptsEveryServer) {
  ASSERT_NO_FATAL_FAILURE(UseOwnPrograms());
  nimtest::Demo_var held;
  ASSERT_NO_FATAL_FAILURE(RunDemoAndOther(held));
  ASSERT_EQ(Imr({"add", "HAND", "-c", DemoCommand("HAND")}), 0);
  ChildProcess hand({home_.File("programs/demo_server"), "-ORBUseIMR", "1", "-sHAND", "-ORBInitRef", names_.InitRef(),
                     "-ORBInitRef", "ImplRepoService=" + Ref()},
                    {std::string("LD_LIBRARY_PATH=") + BIN_DIR});
  activator_->WaitUntil([&] { return Info("HAND").pid == hand.pid(); }, 20s, "the hand-started server");
  std::map<std::string, std::pair<int, process::ProcessIdentity>> running;
  for (const std::string name : {"DEMO", "OTHER", "HAND"}) {
    const int pid = Info(name).pid;
    ASSERT_GT(pid, 0) << name;
    running[name] = {pid, process::IdentifyProcess(pid)};
  }

  const auto expect_each_once = [&](const std::string& when) {
    const std::string processes = test::ReadFile(home_.File("activator.processes"));
    for (const auto& [name, process] : running) {
      const NimActivator::ServerInfo info = Info(name);
      EXPECT_EQ(info.state, NimActivator::RUNNING) << when << " " << name << activator_->Output();
      EXPECT_EQ(info.pid, process.first) << when << " " << name;
      EXPECT_EQ(info.started_by_activator, name != "HAND") << when << " " << name;
      EXPECT_TRUE(process::IsSameProcess(process.first, process.second)) << when << " " << name;
      EXPECT_NE(processes.find(name + " " + std::to_string(process.first) + " "), std::string::npos)
          << when << " " << name << "\n" << processes;
    }
    EchoThroughANewLookup(when);
    ASSERT_EQ(Imr({"activate", "OTHER"}), 0);
    EXPECT_EQ(Starts("DEMO"), 1u) << when;
    EXPECT_EQ(Starts("OTHER"), 1u) << when;
    EXPECT_EQ(activator_->Output().find("left alone"), std::string::npos) << when << activator_->Output();
  };

  const std::pair<std::string, std::function<void()>> upgrades[] = {
      {"rebuilt in place",  // new files renamed over the old ones
       [&] {
         for (const std::string program : {"activator", "demo_server"}) {
           const std::string path = home_.File("programs/" + program);
           std::filesystem::copy_file(path, path + ".new");
           ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
         }
       }},
      {"moved",
       [&] {
         std::filesystem::rename(home_.File("programs"), home_.File("moved"));
         program_ = home_.File("moved/activator");
       }},
      {"copied into a new folder",  // the old one still there
       [&] {
         std::filesystem::copy(home_.File("moved"), home_.File("bin2"));
         program_ = home_.File("bin2/activator");
       }},
  };
  for (const auto& [when, upgrade] : upgrades) {
    Crash();
    ASSERT_NO_FATAL_FAILURE(upgrade());
    Start();
    Reconnect();
    ASSERT_NO_FATAL_FAILURE(expect_each_once(when));
  }

  EXPECT_EQ(activator_->Stop(), 0);
  EXPECT_TRUE(process::IsGone(running["DEMO"].first, running["DEMO"].second));
  EXPECT_TRUE(process::IsGone(running["OTHER"].first, running["OTHER"].second));
  // Not its to end: started by hand.
  EXPECT_TRUE(hand.Running());
  activator_.reset();
}

// Servers started through a wrapper script that sets the environment and
// execs the server (under another name, from another folder): frozen with
// SIGSTOP, they are ended by the activator's shutdown of the server, after
// a restart that adopts them, and by the activator's own stop; the log
// names only the signals that were sent.
TEST_F(ActivatorFixture, WrappedServersFrozenWithSIGSTOPAreEndedAndOnlySentSignalsAreLogged) {
  ASSERT_NO_FATAL_FAILURE(UseOwnPrograms());
  WriteWrapper("wrapped");
  ASSERT_EQ(Imr({"add", "WRAPPED", "-c", DemoCommand("WRAPPED", "wrapped")}), 0);
  ASSERT_EQ(Imr({"add", "SECOND", "-c", DemoCommand("SECOND", "wrapped")}), 0);
  const auto started = [&](const std::string& name) {
    EXPECT_EQ(Imr({"activate", name}), 0);
    const int pid = Info(name).pid;
    const process::ProcessIdentity identity = process::IdentifyProcess(pid);
    EXPECT_EQ(identity.executable, home_.File("real/server-bin"));
    return std::make_pair(pid, identity);
  };
  const auto sent = [&] {
    return CountOf(activator_->Output(), "SIGTERM sent") + CountOf(activator_->Output(), "SIGKILL sent");
  };

  // Running and answering: asked, it ends, and no signal is sent.
  auto [pid, identity] = started("WRAPPED");
  ASSERT_EQ(Imr({"shutdown", "WRAPPED"}), 0);
  EXPECT_TRUE(process::IsGone(pid, identity));
  EXPECT_EQ(sent(), 0u) << activator_->Output();

  // Frozen: SIGTERM waits behind the stop, SIGKILL ends it.
  std::tie(pid, identity) = started("WRAPPED");
  ASSERT_TRUE(nim::test::StopProcess(pid));
  ASSERT_EQ(Imr({"shutdown", "WRAPPED"}), 0);
  EXPECT_TRUE(process::IsGone(pid, identity)) << activator_->Output();
  EXPECT_NE(activator_->Output().find("Server WRAPPED (pid " + std::to_string(pid) +
                                      ") did not end when asked; SIGTERM sent"),
            std::string::npos)
      << activator_->Output();
  EXPECT_NE(activator_->Output().find("Server WRAPPED (pid " + std::to_string(pid) +
                                      ") did not end on SIGTERM; SIGKILL sent"),
            std::string::npos);
  EXPECT_EQ(sent(), 2u);

  // Adopted by a restarted activator by the mark its start left, though it
  // runs a program of another name than the registered one; then frozen
  // beside a frozen child of the new activator, and both ended by its stop.
  std::tie(pid, identity) = started("WRAPPED");
  Crash();
  Start();
  Reconnect();
  EXPECT_NE(activator_->Output().find("Server WRAPPED (pid " + std::to_string(pid) + ") still runs from before this "
                                      "activator started: adopted"),
            std::string::npos)
      << activator_->Output();
  EXPECT_EQ(Info("WRAPPED").pid, pid);
  const auto [second, second_identity] = started("SECOND");
  ASSERT_TRUE(nim::test::StopProcess(pid));
  ASSERT_TRUE(nim::test::StopProcess(second));
  EXPECT_EQ(activator_->Stop(), 0);
  EXPECT_TRUE(process::IsGone(pid, identity));
  EXPECT_TRUE(process::IsGone(second, second_identity));
  EXPECT_EQ(CountOf(activator_->Output(), "SIGKILL sent"), 2u) << activator_->Output();
  EXPECT_EQ(test::ReadFile(home_.File("activator.processes")), "");
  activator_.reset();
}

// A wrapper script that forks the server instead of exec'ing it, and then
// exits or waits for it: the activation succeeds once the server announces
// itself with the mark of this installation, the server (not the wrapper)
// is the one listed as started by the activator, and frozen with SIGSTOP it
// is ended by a shutdown and by the activator's own stop, also after the
// activator was killed and started again from another programs folder. The
// command line says what each command did.
TEST_F(ActivatorFixture, AServerAForkingWrapperStartedIsTheStartedServer) {
  ASSERT_NO_FATAL_FAILURE(UseOwnPrograms());
  std::filesystem::create_directories(home_.File("real"));
  std::filesystem::copy_file(DEMO_SERVER, home_.File("real/server-bin"));
  const std::map<std::string, std::string> wrappers = {
      {"FORKEXIT", "#!/bin/sh\n" + home_.File("real/server-bin") + " \"$@\" &\nexit 0\n"},
      {"FORKWAIT", "#!/bin/sh\n" + home_.File("real/server-bin") + " \"$@\" &\nwait\n"},
  };
  std::map<std::string, std::pair<int, process::ProcessIdentity>> frozen;
  for (const auto& [name, script] : wrappers) {
    SCOPED_TRACE(name);
    const std::string program = "wrapper-" + name;
    home_.Write("programs/" + program, script);
    std::filesystem::permissions(home_.File("programs/" + program), std::filesystem::perms::owner_all);
    ASSERT_EQ(Imr({"add", name, "-c", DemoCommand(name, program)}), 0);
    for (int round = 0; round < 2; ++round) {
      std::string output;
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(Imr({"activate", name}, &output), 0) << output << activator_->Output();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 14s);
      const NimActivator::ServerInfo info = Info(name);
      ASSERT_EQ(info.state, NimActivator::RUNNING);
      EXPECT_TRUE(info.started_by_activator);
      const int pid = info.pid;
      const process::ProcessIdentity identity = process::IdentifyProcess(pid);
      EXPECT_EQ(identity.executable, home_.File("real/server-bin"));
      EXPECT_NE(output.find(name + " is running (pid " + std::to_string(pid) + ", started by the activator)"),
                std::string::npos)
          << output;
      ASSERT_TRUE(nim::test::StopProcess(pid));
      if (round == 1) {
        // Left frozen for the activator's stop.
        frozen[name] = {pid, identity};
        break;
      }
      ASSERT_EQ(Imr({"shutdown", name}, &output), 0) << output << activator_->Output();
      EXPECT_NE(output.find(name + " no longer runs"), std::string::npos) << output;
      EXPECT_TRUE(process::IsGone(pid, identity)) << activator_->Output();
      EXPECT_NE(activator_->Output().find("Server " + name + " (pid " + std::to_string(pid) +
                                          ") did not end on SIGTERM; SIGKILL sent"),
                std::string::npos)
          << activator_->Output();
    }
  }
  // Killed with SIGKILL and started again from another programs folder,
  // the activator takes the frozen forked servers for its own again.
  Crash();
  std::filesystem::copy(home_.File("programs"), home_.File("bin2"));
  program_ = home_.File("bin2/activator");
  Start();
  Reconnect();
  for (const auto& [name, held] : frozen) {
    const NimActivator::ServerInfo info = Info(name);
    EXPECT_EQ(info.state, NimActivator::RUNNING) << name << activator_->Output();
    EXPECT_EQ(info.pid, held.first) << name;
    EXPECT_TRUE(info.started_by_activator) << name;
  }
  EXPECT_EQ(activator_->Stop(), 0);
  for (const auto& [name, held] : frozen) {
    EXPECT_TRUE(process::IsGone(held.first, held.second)) << name << "\n" << activator_->Output();
  }
  activator_.reset();
}

// One activator per installation root: a second one, on another port,
// refuses to start and says why; the first one's servers and its processes
// file are left as they were, and none of them holds the activator's
// descriptors.
TEST_F(ActivatorFixture, ASecondActivatorOnTheSameRootRefusesToStart) {
  ASSERT_EQ(Imr({"add", "DEMO", "-c", DemoCommand("DEMO")}), 0);
  ASSERT_EQ(Imr({"activate", "DEMO"}), 0);
  const int pid = Info("DEMO").pid;
  const process::ProcessIdentity identity = process::IdentifyProcess(pid);
  const std::string processes = test::ReadFile(home_.File("activator.processes"));
  ASSERT_NE(processes.find("DEMO " + std::to_string(pid) + " "), std::string::npos) << processes;

  ChildProcess second({ACTIVATOR_PROGRAM, "-ORBInitRef", names_.InitRef(), "-ORBendPoint",
                       "giop:tcp:127.0.0.1:" + std::to_string(test::FreeLoopbackPort()), "-g1000"},
                      {"NIMBREL_HOME=" + home_.path()});
  EXPECT_NE(second.Wait(30s), 0) << second.Output();
  EXPECT_NE(second.Output().find("another activator runs on this installation (pid " +
                                 std::to_string(activator_->pid()) + ", holding " + home_.File("activator.lock")),
            std::string::npos)
      << second.Output();
  EXPECT_EQ(second.Output().find("adopted"), std::string::npos) << second.Output();
  EXPECT_TRUE(process::IsSameProcess(pid, identity));
  EXPECT_EQ(test::ReadFile(home_.File("activator.processes")), processes);
  EXPECT_EQ(Info("DEMO").pid, pid);

  // The started server inherited none of the activator's descriptors (its
  // lock, its log, its sockets).
  std::set<std::string> shared;
  const std::set<std::string> server = OpenTargets(pid);
  for (const std::string& target : OpenTargets(activator_->pid())) {
    if (server.count(target) != 0) shared.insert(target);
  }
  EXPECT_TRUE(shared.empty()) << *shared.begin();

  // Once the first has stopped, the root is free for the next.
  Restart();
  EXPECT_EQ(Info("DEMO").state, NimActivator::STOPPED);
}

// A processes file line naming a process that does not run the server's
// program, with that process's exact pid, start and file, gets it neither
// adopted nor ended, even when the line names the server's program; nor
// does a line for a name no longer registered.
TEST_F(ActivatorFixture, AProcessOfAnotherProgramIsNeitherAdoptedNorEnded) {
  ASSERT_EQ(Imr({"add", "DEMO", "-c", DemoCommand("DEMO")}), 0);
  ASSERT_EQ(activator_->Stop(), 0);
  ChildProcess bystander({"/bin/sleep", "60"});
  process::ProcessIdentity identity;
  for (int i = 0; i < 250 && identity.executable.find("sleep") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    identity = process::IdentifyProcess(bystander.pid());
  }
  ASSERT_NE(identity.executable.find("sleep"), std::string::npos);
  const std::string at = std::to_string(bystander.pid()) + " " + std::to_string(identity.start) + " 1 - ";
  const std::string file = std::to_string(identity.device) + " " + std::to_string(identity.inode) + " ";
  // The second line claims the server's own program for the process: what
  // the process runs is read from it, never taken from the line.
  home_.Write("activator.processes", "DEMO " + at + file + identity.executable + "\nGONE " + at +
                                         identity.executable + "\nDEMO " + at + file + BIN_DIR + "/demo_server\n");
  Start();
  EXPECT_EQ(CountOf(activator_->Output(), "runs " + identity.executable + ", not "), 2u) << activator_->Output();
  EXPECT_NE(activator_->Output().find("no server of that name is registered; left alone"), std::string::npos)
      << activator_->Output();
  EXPECT_EQ(Info("DEMO").state, NimActivator::STOPPED);
  EXPECT_EQ(activator_->Stop(), 0);
  EXPECT_TRUE(process::IsSameProcess(bystander.pid(), identity));
  bystander.Stop();
}

// Crafted lines of the processes file naming strangers as servers an
// activator started: one carries a copied mark of the server but not the
// installation's secret, one runs a program file of the server's name from
// another folder. Neither is adopted or ended, now or when the activator
// stops.
TEST_F(ActivatorFixture, AStrangerWithACopiedMarkOrTheServersFileNameIsNeverEnded) {
  ASSERT_EQ(Imr({"add", "DEMO", "-c", DemoCommand("DEMO")}), 0);
  ASSERT_EQ(Imr({"add", "OTHER", "-c", DemoCommand("OTHER")}), 0);
  ASSERT_EQ(activator_->Stop(), 0);
  std::filesystem::create_directories(home_.File("elsewhere"));
  std::filesystem::copy_file("/bin/sleep", home_.File("elsewhere/demo_server"));
  ChildProcess marked({"/bin/sleep", "60"}, {"NIMBREL_ACTIVATOR_SERVER=DEMO " + home_.path()});
  ChildProcess named({home_.File("elsewhere/demo_server"), "60"});
  std::string lines;
  std::vector<std::pair<int, process::ProcessIdentity>> strangers;
  for (auto [name, child] : {std::pair<std::string, ChildProcess*>{"DEMO", &marked}, {"OTHER", &named}}) {
    process::ProcessIdentity identity;
    for (int i = 0; i < 250 && identity.executable.find("sleep") == std::string::npos &&
                    identity.executable.find("elsewhere") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(20ms);
      identity = process::IdentifyProcess(child->pid());
    }
    ASSERT_TRUE(identity.HasFile()) << name;
    lines += name + " " + std::to_string(child->pid()) + " " + std::to_string(identity.start) + " 1 - " +
             std::to_string(identity.device) + " " + std::to_string(identity.inode) + " " + identity.executable + "\n";
    strangers.emplace_back(child->pid(), identity);
  }
  home_.Write("activator.processes", lines);
  Start();
  // The secret the strangers lack is the activator's user's alone.
  const auto secret = std::filesystem::status(home_.File("activator.secret")).permissions();
  EXPECT_EQ(secret & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  EXPECT_EQ(Info("DEMO").state, NimActivator::STOPPED);
  EXPECT_EQ(Info("OTHER").state, NimActivator::STOPPED);
  EXPECT_EQ(activator_->Output().find("ending it"), std::string::npos) << activator_->Output();
  EXPECT_EQ(activator_->Stop(), 0);
  for (const auto& [pid, identity] : strangers) EXPECT_TRUE(process::IsSameProcess(pid, identity)) << pid;
  marked.Stop();
  named.Stop();
}

}  // namespace nim::activator
