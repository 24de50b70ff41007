// The framework as a process: the demo server started with command lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/demo_client.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/naming_service.h"
#include "log_text.h"
#include "support/temp_dir.h"

namespace {

using nim::test::ChildProcess;
using nim::test::NamingService;
using nim::test::ReadFile;
using nim::test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::vector<std::string> DemoArgs(std::vector<std::string> args) {
  args.insert(args.begin(), DEMO_SERVER);
  return args;
}


const std::string kBanner =
    "************************** Logging initialized **************************";

TEST(ServerProcessTest, BindsServesLogsRequestsAndTimesOut) {
  NamingService names;
  TempDir dir;
  const std::string log = dir.File("d.log");
  ChildProcess demo(DemoArgs({"-ORBInitRef", names.InitRef(), "-sDemo", "-L" + log + ":100.50",
                              "-t3"}));
  nimtest::Demo_var ref = nim::test::WaitForDemo(names, "Demo", demo);
  CORBA::String_var echoed = ref->Echo("hello");
  EXPECT_STREQ(echoed.in(), "hello");
  EXPECT_THROW(ref->Fail(), nimtest::DemoFailure);
  // A one-way call has no reply, and the ORB no hook after it: "IN: " only.
  ref->Notice("one way");
  // Idle from here on: the server ends no sooner than its 3 s without a
  // request, and does end (the wait's bound).
  const auto idle_from = std::chrono::steady_clock::now();

  ASSERT_EQ(demo.Wait(15s), 0) << demo.Output();
  EXPECT_GE(std::chrono::steady_clock::now() - idle_from, 3s);
  EXPECT_THAT(demo.Output(), HasSubstr("Server timed out normally...exiting.\n"));

  const auto lines = nim::test::SplitLines(ReadFile(log));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], kBanner);
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], nim::test::StampedLine())) << lines[i];
  }
  const std::string text = ReadFile(log);
  for (const char* expected :
       {" IN: Echo|", " OUT: Echo|", " IN: Fail|", " EXCEPTION: Fail|",
        " IN: Notice|", " one way|", " ORB initialized properly.|",
        " Server timed out normally...exiting.|"}) {
    EXPECT_THAT(text, HasSubstr(expected));
  }
  EXPECT_THAT(text, Not(HasSubstr("Running server")));
  // A message sent through the messenger lands in the log with its level.
  EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)-I:[^\n]* demo servants starting\\|")))
      << text;
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> output;      // texts on the console
  std::vector<std::string> log;         // texts in the log file
  std::vector<std::string> not_output;
};

// Command lines that end the process before the ORB exists; whatever the
// log got is in its file.
TEST(ServerProcessTest, CommandLineErrorsExitWithOne) {
  const ExitCase cases[] = {
      {"missing value", {"-s"}, {"*** Invalid Command Line ***", "usage: demo_server"}, {}, {}},
      {"missing level", {"-T"}, {"*** Invalid Command Line ***"}, {}, {}},
      {"usage", {"-?"}, {"usage: demo_server"}, {}, {"Invalid Command Line"}},
      {"rejected by the subclass",
       {"-bfoo"},
       {"Bad parameter: bfoo", "The server is exiting..."},
       {"Bad parameter: bfoo|", "The server is exiting...|"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args{"-L" + dir.File("x.log"), "-r"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess demo(DemoArgs(args));
    ASSERT_EQ(demo.Wait(15s), 1) << demo.Output();
    for (const auto& t : c.output) EXPECT_THAT(demo.Output(), HasSubstr(t));
    for (const auto& t : c.not_output) EXPECT_THAT(demo.Output(), Not(HasSubstr(t)));
    for (const auto& t : c.log) EXPECT_THAT(ReadFile(dir.File("x.log")), HasSubstr(t));
  }
}

TEST(ServerProcessTest, FailedCreateServerExitsWithOne) {
  ChildProcess demo(DemoArgs({}), {"DEMO_CREATE_FAILS=1"});
  ASSERT_EQ(demo.Wait(15s), 1);
  EXPECT_EQ(demo.Output(), "CreateServer() failed.\nExiting...\n\n");
}

// Start-up failures: "See log for details" finds the reason in the file,
// even when the lowest file level would keep trace lines out.
TEST(ServerProcessTest, InitFailuresLeaveTheReasonInTheLog) {
  NamingService names;
  const std::string dead_names = "NameService=corbaloc::127.0.0.1:" +
                                 std::to_string(nim::test::FreeLoopbackPort()) + "/NameService";
  const ExitCase cases[] = {
      {"no naming service reference",
       {"-T3"},
       {},
       {"CORBA exception while attempting to initialize NS.|",
        "Context: Server initialization: NO_RESOURCES (minor NO_RESOURCES_InitialRefNotFound"},
       {}},
      {"naming service down",
       {"-ORBInitRef", dead_names},
       {"IDL:omg.org/CORBA/TRANSIENT:1.0"},
       {"Context: Server initialization: TRANSIENT"},
       {}},
      {"no monitor bound",
       {"-ORBInitRef", names.InitRef(), "-M"},
       {},
       {"Context: Server Initialization: IDL:omg.org/CosNaming/NamingContext/NotFound:1.0"},
       {}},
      {"option the ORB refuses",
       {"-ORBnoSuchOption", "1"},
       {},
       {"Context: ORB initialization: ", "Failed to initialize ORB."},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args{"-L" + dir.File("x.log")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess demo(DemoArgs(args));
    ASSERT_EQ(demo.Wait(30s), 1) << demo.Output();
    EXPECT_THAT(demo.Output(), HasSubstr("Server init failed. See log for details.\nExiting...\n"));
    for (const auto& t : c.output) EXPECT_THAT(demo.Output(), HasSubstr(t));
    for (const auto& t : c.log) EXPECT_THAT(ReadFile(dir.File("x.log")), HasSubstr(t));
  }
}

// Unknown options are ignored, a level of 7 means 0, a time-out that is not
// a number means none; a shutdown request ends the run with exit code 0.
TEST(ServerProcessTest, RunsUntilShutdownWithTolerantOptions) {
  NamingService names;
  TempDir dir;
  ChildProcess demo(DemoArgs({"-ORBInitRef", names.InitRef(), "-X", "-T7", "-tabc", "-sDemoX",
                              "-L" + dir.File("x.log")}));
  nimtest::Demo_var ref = nim::test::WaitForDemo(names, "DemoX", demo);
  ref->LogLine(0, "trace kept");
  ref->Stop();
  ASSERT_EQ(demo.Wait(15s), 0) << demo.Output();
  EXPECT_THAT(demo.Output(), HasSubstr("Server shutdown request received...exiting.\n"));
  const std::string text = ReadFile(dir.File("x.log"));
  EXPECT_THAT(text, HasSubstr(" trace kept|"));
  EXPECT_THAT(text, HasSubstr(" Running server: DemoX|"));
  EXPECT_THAT(text, HasSubstr(" Shutting down server...|"));
}

// With a time-out, a shutdown request that comes first is reported as one.
TEST(ServerProcessTest, ShutdownBeforeTheTimeOutIsNotATimeOut) {
  NamingService names;
  ChildProcess demo(DemoArgs({"-ORBInitRef", names.InitRef(), "-sDemoT", "-t60"}));
  nimtest::Demo_var ref = nim::test::WaitForDemo(names, "DemoT", demo);
  ref->Stop();
  ASSERT_EQ(demo.Wait(15s), 0) << demo.Output();
  EXPECT_THAT(demo.Output(), HasSubstr("Server shutdown request received...exiting."));
  EXPECT_THAT(demo.Output(), Not(HasSubstr("timed out")));
}

// -T1 keeps the request log out of the file but not off the console.
TEST(ServerProcessTest, RequestLogStaysOffTheFileAboveLevelZero) {
  NamingService names;
  TempDir dir;
  ChildProcess demo(DemoArgs({"-ORBInitRef", names.InitRef(), "-sQuiet", "-T1",
                              "-L" + dir.File("q.log")}));
  nimtest::Demo_var ref = nim::test::WaitForDemo(names, "Quiet", demo);
  CORBA::String_var echoed = ref->Echo("x");
  ref->LogLine(1, "information kept");
  ref->Stop();
  ASSERT_EQ(demo.Wait(15s), 0) << demo.Output();
  EXPECT_THAT(demo.Output(), HasSubstr(" IN: Echo|"));
  EXPECT_THAT(demo.Output(), HasSubstr(" OUT: Echo|"));
  const std::string text = ReadFile(dir.File("q.log"));
  EXPECT_THAT(text, Not(HasSubstr("IN: ")));
  EXPECT_THAT(text, Not(HasSubstr("OUT: ")));
  EXPECT_THAT(text, HasSubstr(" information kept|"));
}

// SIGTERM is an orderly shutdown: lines logged by many threads just before
// are all in the file, whole.
TEST(ServerProcessTest, TerminationSignalWritesOutTheLog) {
  NamingService names;
  TempDir dir;
  ChildProcess demo(DemoArgs({"-ORBInitRef", names.InitRef(), "-sBurst",
                              "-L" + dir.File("b.log")}));
  nimtest::Demo_var ref = nim::test::WaitForDemo(names, "Burst", demo);
  ref->LogBurst(8, 1000);
  demo.Signal(SIGTERM);
  ASSERT_EQ(demo.Wait(20s), 0) << demo.Output().substr(0, 2000);
  const auto lines = nim::test::SplitLines(ReadFile(dir.File("b.log")));
  const std::regex burst(R"(-I:\d\d/\d\d/\d\d-\d\d:\d\d:\d\d burst \d \d+ end\|\|\|TID:\d+)");
  size_t count = 0;
  for (const auto& line : lines) {
    if (line.find(" burst ") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(line, burst)) << line;
    ++count;
  }
  EXPECT_EQ(count, 8000u);
  EXPECT_THAT(lines.back(), HasSubstr(" Server shutdown request received...exiting.|"));
}

// The local addresses of the TCP sockets the process listens on, as ss
// shows them.
std::vector<std::string> ListeningAddresses(int pid) {
  std::vector<std::string> found;
  FILE* ss = ::popen("ss -Hltnp 2>/dev/null", "r");
  if (ss == nullptr) return found;
  char line[1024];
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  while (std::fgets(line, sizeof line, ss) != nullptr) {
    std::istringstream fields(line);
    std::string state, recv, send, local;
    fields >> state >> recv >> send >> local;
    if (std::string(line).find(owner) != std::string::npos) found.push_back(local);
  }
  ::pclose(ss);
  return found;
}

// "ListenHost" of the installation's Ostrel.ini is where a server listens;
// a value that is no host stops it before it listens anywhere.
TEST(ServerProcessTest, ListensOnlyWhereTheInstallationSays) {
  NamingService names;
  TempDir home("listen-host");
  home.Write("Ostrel.ini", "[home]\nhost=elsewhere\nListenHost=127.0.0.1\n");
  ChildProcess demo(DemoArgs({"-ORBInitRef", names.InitRef(), "-sDemoListen", "-t30"}),
                    {"NIMBREL_HOME=" + home.path()});
  std::vector<std::string> addresses;
  demo.WaitUntil([&] { return !(addresses = ListeningAddresses(demo.pid())).empty(); }, 20s, "a listening socket");
  for (const std::string& address : addresses) EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  demo.Stop();

  // An endpoint given through the ORB's environment is as explicit as one on
  // the command line: it alone is listened on.
  const std::string port = std::to_string(nim::test::FreeLoopbackPort());
  ChildProcess given(DemoArgs({"-ORBInitRef", names.InitRef(), "-sDemoListen", "-t30"}),
                     {"NIMBREL_HOME=" + home.path(), "ORBendPoint=giop:tcp:127.0.0.2:" + port});
  given.WaitUntil([&] { return !(addresses = ListeningAddresses(given.pid())).empty(); }, 20s, "a listening socket");
  EXPECT_EQ(addresses, std::vector<std::string>{"127.0.0.2:" + port}) << given.Output();
  given.Stop();

  for (const char* bad : {"every where", "a;b", "*"}) {
    home.Write("Ostrel.ini", std::string("[home]\nListenHost=") + bad + "\n");
    ChildProcess refused(DemoArgs({"-ORBInitRef", names.InitRef(), "-sDemoListen", "-t30"}),
                         {"NIMBREL_HOME=" + home.path()});
    EXPECT_EQ(refused.Wait(15s), 1) << bad;
    EXPECT_THAT(refused.Output(), HasSubstr("is not a host name or address")) << refused.Output();
  }
}

}  // namespace
