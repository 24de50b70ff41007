// End to end: a manual mail target saved through the console's dialogs in a
// running administration service is mailed by the service's outside mail
// program (the fake java) when a matching warning arrives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mail_settings_dlg.h"
#include "mail_targets_dlg.h"
#include "orb/naming.h"
#include "orb_session.h"
#include "protocol/text_scrambler.h"
#include "recording_prompt.h"
#include "support/child_process.h"
#include "support/demo_client.h"
#include "support/naming_service.h"
#include "support/ostrel_sandbox.h"
#include "support/test_orb.h"
#include "varnel_client_doc.h"

namespace nim::varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nim::test::ChildProcess;
using ::testing::ElementsAre;
using Args = std::vector<std::string>;

// The argument vectors the fake java recorded ("run <n>", then "<length>:<bytes>" per argument).
std::vector<Args> RecordedRuns(const std::string& path) {
  // A file that does not exist yet reads as empty text and gives no runs, which lets the caller
  // poll before the program has been started.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  std::vector<Args> runs;
  size_t at = 0;
  int count = 0;
  // Stops at the end of the text or at anything that is not a run header.
  while (at < text.size() && std::sscanf(text.c_str() + at, "run %d", &count) == 1) {
    at = text.find('\n', at) + 1;
    Args args;
    for (int i = 0; i < count; ++i) {
      // The length prefix lets an argument hold colons, spaces or line breaks. For "4:-jar" at
      // offset 0 the colon is at 1, the argument is the 4 bytes from offset 2, and the next one
      // starts at 1 + 1 + 4 + 1 = 7, past the line end.
      const size_t colon = text.find(':', at);
      const size_t length = std::stoul(text.substr(at, colon - at));
      args.push_back(text.substr(colon + 1, length));
      at = colon + 1 + length + 1;
    }
    runs.push_back(args);
  }
  return runs;
}

TEST(MailServiceTest, AManualTargetSavedInTheConsoleRunsTheServiceMailProgram) {
  nim::test::OstrelSandbox sandbox("mailsvc");
  const nim::test::TempDir& dir = sandbox.dir();
  nim::test::NamingService names;
  std::string output;
  ASSERT_EQ(sandbox.Install(OSTREL_INSTALL, &output), 0) << output;
  fs::create_directories(dir.File("jdk/bin"));
  // The fake is linked under the name java in the bin folder of the JAVA_HOME passed below, so the
  // service starts it in place of a real one.
  fs::create_symlink(FAKE_JAVA, dir.File("jdk/bin/java"));
  const std::string record = dir.File("java.record");
  std::vector<std::string> env = sandbox.Env();
  env.push_back("JAVA_HOME=" + dir.File("jdk"));
  env.push_back("FAKE_JAVA_RECORD=" + record);
  env.push_back("NIMBREL_LISTENER_RENEWAL_MS=1000");

  // The monitor is started first because the service registers with it as a listener. Waiting for
  // that registration in the monitor's output keeps the test from logging its warning before
  // anyone listens.
  ChildProcess monitor({MONITOR_PROGRAM, "-ORBInitRef", names.InitRef(), "-L" + dir.File("monitor.log")});
  monitor.WaitForOutput("Running server: MONITOR_POA", 20s);
  ChildProcess ostrel({OSTREL_PROGRAM, "-ORBInitRef", names.InitRef(), "-L" + dir.File("ostrel.log")}, env);
  ostrel.WaitForOutput("Running server: VODUD", 30s);
  monitor.WaitForOutput("OUT: RegisterListener", 5s);
  CORBA::Object_var root = nim::test::Resolve(names.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root);
  // The temporary Object_var releases the resolved reference, while _narrow returns a reference of
  // its own for config to hold.
  Nim::ConfigMgr_var config =
      Nim::ConfigMgr::_narrow(CORBA::Object_var(orb::ResolveName(context.in(), "ConfigMgr")));
  ASSERT_FALSE(CORBA::is_nil(config));

  // The operator adds a manual target of warnings from every source.
  testing::RecordingPrompt prompt;
  COrbSession session(&prompt, nullptr);
  CVarnelClientDoc doc(dir.File("varnel.ini"), session, prompt);
  MailTargetsPorts ports;
  // The port lends the reference without giving up ownership, so config has to outlive the dialog.
  ports.configMgr = [&] { return config.in(); };
  ports.prompt = &prompt;
  // The dialog writes into the installation's root, where the running service looks for the manual
  // records.
  ports.manualFile = sandbox.Root() + "/" + kManualMailFileName;
  CMailTargetsDlg targets(&doc, ports);
  QTimer::singleShot(0, &targets, [&] {
    // Queued before the click on "add", which does not return until the settings dialog closes.
    QTimer::singleShot(0, &targets, [&] {
      auto* settings = dynamic_cast<CMailSettingsDlg*>(QApplication::activeModalWidget());
      ASSERT_NE(settings, nullptr);
      settings->manualRadio()->click();
      settings->severityBox()->setEditText("Warning");
      settings->Edit(1677)->setText("clerk");
      // The space and the bar show that the password comes through scrambling, the record and the
      // command line as one unbroken argument.
      settings->Edit(1678)->setText("pa ss|w0rd");
      settings->Edit(1679)->setText("router@x.org");
      settings->Edit(1676)->setText("587");
      settings->Edit(1675)->setText("smtp.x.org");
      settings->Edit(1683)->setText("Check the server.");
      settings->Edit(1682)->setText("Nimbrel alert");
      settings->Edit(1680)->setText("ops@x.org,lead@x.org");
      QTest::mouseClick(settings->findChild<QPushButton*>("ok"), Qt::LeftButton);
    });
    QTest::mouseClick(targets.findChild<QPushButton*>("add"), Qt::LeftButton);
    QTest::mouseClick(targets.findChild<QPushButton*>("ok"), Qt::LeftButton);
  });
  ASSERT_EQ(targets.exec(), QDialog::Accepted);
  // The streamed text is evaluated only if the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(prompt.asked.empty()) << prompt.asked.front().text;
  Nim::MailTargetSeq_var stored = config->ListMailTargets();
  ASSERT_EQ(stored->length(), 1u);
  // The service started with no targets, so the first number is 1.
  EXPECT_EQ(stored[0].IDNumber, 1);
  EXPECT_STREQ(stored[0].recipientName.in(), "");

  ChildProcess demo({DEMO_SERVER, "-ORBInitRef", names.InitRef(), "-sDemoMail", "-M"});
  nimtest::Demo_var proxy = nim::test::WaitForDemo(names, "DemoMail", demo);
  proxy->LogLine(2, "disk nearly full");

  std::vector<Args> runs;
  // Polls every 100 ms and stops at the first recorded run or after 30 seconds; on a timeout the
  // size check below fails and prints the service's output.
  for (auto end = std::chrono::steady_clock::now() + 30s; runs.empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    runs = RecordedRuns(record);
  }
  ASSERT_EQ(runs.size(), 1u) << ostrel.Output();
  const Args& args = runs[0];
  // Two arguments start the jar, ten carry the settings and the last is the message text, hence
  // 13.
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(args[0], "-jar");
  EXPECT_EQ(fs::path(args[1]).filename(), "ZQMmailer.jar");
  // The two leading "x" values stand where no proxy was given. The password is in clear text again
  // here, unscrambled by the service, and both recipients travel in one argument.
  EXPECT_THAT(Args(args.begin() + 2, args.begin() + 12),
              ElementsAre("x", "x", "smtp.x.org", "587", "clerk", "pa ss|w0rd", "router@x.org", "ops@x.org,lead@x.org",
                          "UseSSL=false", "Nimbrel alert"));
  // The service appends the details of the event to the operator's message, so only the start and
  // the logged line are compared.
  EXPECT_THAT(args[12], ::testing::StartsWith("Check the server. Details: "));
  EXPECT_THAT(args[12], ::testing::HasSubstr("disk nearly full"));
  // The password is in no file of the installation.
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.Root())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("pa ss|w0rd"), std::string::npos) << entry.path();
  }
  // Checks that the service also shuts down with exit code 0 after mailing.
  ASSERT_EQ(ostrel.Stop(), 0) << ostrel.Output();
}

}  // namespace
}  // namespace nim::varnel
