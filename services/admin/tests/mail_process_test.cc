// End to end: a warning that another server logs with -M passes the
// monitor, reaches the running service's message list and, for a matching
// mail target, the SMTP stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_idl.h"
#include "orb/naming.h"
#include "protocol/text_scrambler.h"
#include "smtp_stand_in.h"
#include "support/child_process.h"
#include "support/demo_client.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace nim::admin {
namespace {

namespace fs = std::filesystem;
using nim::test::ChildProcess;
using nim::test::NamingService;
using nim::test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

Nim::MailTarget Target(short id, const char* name, const char* srcClass, const char* srcID) {
  Nim::MailTarget target;
  target.IDNumber = id;
  target.recipientName = name;
  target.address = (std::string(name) + "@example.org").c_str();
  target.msgType = -1;
  target.severity = 1;
  target.srcClass = srcClass;
  target.srcID = srcID;
  target.bDirty = false;
  target.bDeleted = false;
  return target;
}

// A site installed with `settings` as its Ostrel.ini (none when empty),
// the monitor and the service running on it with `service_args`, and the
// service's configuration manager.
struct RunningSite {
  explicit RunningSite(const char* label) : dir(label) {}

  void Start(NamingService& names, const std::string& settings, const std::vector<std::string>& service_args) {
    const std::string root = dir.File("root");
    fs::create_directories(dir.File("odbc"));
    fs::create_directories(root);
    if (!settings.empty()) std::ofstream(root + "/Ostrel.ini") << settings;
    const std::vector<std::string> env = {"ODBCSYSINI=" + dir.File("odbc"), "ODBCINI=" + dir.File("user-odbc.ini"),
                                          "NIMBREL_HOME=" + root, "NIMBREL_LISTENER_RENEWAL_MS=1000"};
    ChildProcess install({OSTREL_INSTALL, root}, env);
    ASSERT_EQ(install.Wait(60s), 0) << install.Output();
    monitor = std::make_unique<ChildProcess>(
        std::vector<std::string>{MONITOR_PROGRAM, "-ORBInitRef", names.InitRef(), "-L" + dir.File("monitor.log")});
    monitor->WaitForOutput("Running server: MONITOR_POA", 20s);
    std::vector<std::string> argv{OSTREL_PROGRAM, "-ORBInitRef", names.InitRef(), "-L" + dir.File("ostrel.log")};
    argv.insert(argv.end(), service_args.begin(), service_args.end());
    ostrel = std::make_unique<ChildProcess>(argv, env);
    ostrel->WaitForOutput("Running server: VODUD", 30s);
    monitor->WaitForOutput("OUT: RegisterListener", 5s);
    CORBA::Object_var rootContext = nim::test::Resolve(names.Corbaloc());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(rootContext);
    config = Nim::ConfigMgr::_narrow(CORBA::Object_var(orb::ResolveName(context.in(), "ConfigMgr")));
  }

  TempDir dir;
  std::unique_ptr<ChildProcess> monitor;
  std::unique_ptr<ChildProcess> ostrel;
  Nim::ConfigMgr_var config;
};

TEST(MailProcessTest, AWarningOfAnotherServerReachesTheMessagesAndTheMailServer) {
  NamingService names;
  nim::sim::SmtpStandIn smtp;
  RunningSite site("mailproc");
  ASSERT_NO_FATAL_FAILURE(site.Start(names,
                                     "[mail]\nserver=127.0.0.1\nport=" + std::to_string(smtp.port()) +
                                         "\naccount=router\n@password=" + protocol::ScrambleText("pw") +
                                         "\nsender=router@example.org\n",
                                     {}));
  ChildProcess& ostrel = *site.ostrel;
  Nim::ConfigMgr_var& config = site.config;
  Nim::MailTargetSeq targets;
  targets.length(2);
  targets[0] = Target(1, "ops", "All", "");
  targets[1] = Target(2, "elsewhere", "DSM", "NoSuchServer");
  config->SetMailTargets(targets);
  ASSERT_EQ(Nim::MailTargetSeq_var(config->ListMailTargets())->length(), 2u);

  ChildProcess demo({DEMO_SERVER, "-ORBInitRef", names.InitRef(), "-sDemoMail", "-M"});
  nimtest::Demo_var proxy = nim::test::WaitForDemo(names, "DemoMail", demo);
  proxy->LogLine(2, "disk nearly full");

  // Only the target of every source is mailed, and only the warning logged.
  ASSERT_TRUE(smtp.WaitForMessages(1, 20s)) << ostrel.Output();
  const auto messages = smtp.Messages();
  ASSERT_EQ(messages.size(), 1u) << messages.back().data;
  EXPECT_THAT(messages[0].rcptTo, ElementsAre("ops@example.org"));
  EXPECT_THAT(messages[0].data, HasSubstr("Subject: ALERT: ZQMMessageEvent!\r\n"));
  EXPECT_THAT(messages[0].data, HasSubstr(" disk nearly full|"));
  Nim::SeqStr_var stored = config->GetGWMessages();
  bool listed = false;
  for (CORBA::ULong i = 0; i < stored->length(); ++i) {
    listed = listed || std::string(stored[i].in()).find(" disk nearly full|") != std::string::npos;
  }
  EXPECT_TRUE(listed);
  ostrel.WaitForOutput("GW mail sent to: ops@example.org", 5s);
  ASSERT_EQ(ostrel.Stop(), 0) << ostrel.Output();
}

int CountHolding(const Nim::SeqStr& lines, const std::string& text) {
  int count = 0;
  for (CORBA::ULong i = 0; i < lines.length(); ++i) count += std::string(lines[i].in()).find(text) != std::string::npos;
  return count;
}

// The service sends its own errors to the monitor (-M), so a failed mail
// comes back to it as a system message that a target of all sources
// matches. It is stored, never mailed: one error, one mail attempt, and the
// original error stays in the store.
TEST(MailProcessTest, AFailedMailIsStoredButNotMailedAgain) {
  struct Case {
    const char* what;
    bool server;              // a mail server that drops every connection; else none configured
    const char* failureText;  // what the failure line holds
  } cases[] = {{"no mail server", false, "VARNEL: failed to load mapi.dll properly!"},
               {"a refusing mail server", true, "GW mail to ops@example.org failed after "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NamingService names;
    nim::sim::SmtpStandIn smtp;
    smtp.SetFault(nim::sim::SmtpStandIn::Fault::kDropAtGreeting);
    RunningSite site("mailloop");
    ASSERT_NO_FATAL_FAILURE(site.Start(
        names, c.server ? "[mail]\nserver=127.0.0.1\nport=" + std::to_string(smtp.port()) + "\n" : "", {"-M"}));
    ChildProcess& ostrel = *site.ostrel;
    Nim::ConfigMgr_var& config = site.config;
    Nim::MailTargetSeq targets;
    targets.length(1);
    targets[0] = Target(1, "ops", "All", "");
    config->SetMailTargets(targets);

    ChildProcess demo({DEMO_SERVER, "-ORBInitRef", names.InitRef(), "-sDemoLoop", "-M"});
    nimtest::Demo_var proxy = nim::test::WaitForDemo(names, "DemoLoop", demo);
    proxy->LogLine(3, "disk failed");

    // The failure comes back and is stored ...
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Nim::SeqStr_var stored = config->GetGWMessages();
    while (CountHolding(stored.in(), c.failureText) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      stored = config->GetGWMessages();
    }
    ASSERT_EQ(CountHolding(stored.in(), c.failureText), 1) << ostrel.Output();
    const int connections = smtp.Connections();
    // ... and, with a loop, would have come back every second or so since.
    std::this_thread::sleep_for(6s);
    stored = config->GetGWMessages();
    EXPECT_EQ(CountHolding(stored.in(), c.failureText), 1);
    EXPECT_EQ(CountHolding(stored.in(), " disk failed|"), 1);
    EXPECT_LE(stored->length(), 5u);
    EXPECT_EQ(smtp.Connections(), connections);
    // One attempt: a connection and its one retry.
    EXPECT_LE(smtp.Connections(), 2);
    ASSERT_EQ(ostrel.Stop(), 0) << ostrel.Output();
  }
}

}  // namespace
}  // namespace nim::admin
