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

TEST(MailProcessTest, AWarningOfAnotherServerReachesTheMessagesAndTheMailServer) {
  TempDir dir("mailproc");
  NamingService names;
  nim::sim::SmtpStandIn smtp;
  const std::string root = dir.File("root");
  fs::create_directories(dir.File("odbc"));
  fs::create_directories(root);
  std::ofstream(root + "/Ostrel.ini") << "[mail]\nserver=127.0.0.1\nport=" << smtp.port()
                                      << "\naccount=router\n@password=" << protocol::ScrambleText("pw")
                                      << "\nsender=router@example.org\n";
  const std::vector<std::string> env = {"ODBCSYSINI=" + dir.File("odbc"), "ODBCINI=" + dir.File("user-odbc.ini"),
                                        "NIMBREL_HOME=" + root, "NIMBREL_LISTENER_RENEWAL_MS=1000"};
  ChildProcess install({OSTREL_INSTALL, root}, env);
  ASSERT_EQ(install.Wait(60s), 0) << install.Output();

  ChildProcess monitor({MONITOR_PROGRAM, "-ORBInitRef", names.InitRef(), "-L" + dir.File("monitor.log")});
  monitor.WaitForOutput("Running server: MONITOR_POA", 20s);
  ChildProcess ostrel({OSTREL_PROGRAM, "-ORBInitRef", names.InitRef(), "-L" + dir.File("ostrel.log")}, env);
  ostrel.WaitForOutput("Running server: VODUD", 30s);
  monitor.WaitForOutput("OUT: RegisterListener", 5s);

  CORBA::Object_var rootContext = nim::test::Resolve(names.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(rootContext);
  Nim::ConfigMgr_var config = Nim::ConfigMgr::_narrow(CORBA::Object_var(orb::ResolveName(context.in(), "ConfigMgr")));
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

}  // namespace
}  // namespace nim::admin
