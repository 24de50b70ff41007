// The login against the administration service itself, with a profile its
// install step made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "recording_prompt.h"
#include "support/child_process.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"
#include "varnel_client_app.h"

#ifdef OSTREL_PROGRAM

namespace nim::varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays a user who mistypes the password once and gets it right the second time. A third call
// answers as Cancel, so a login that keeps failing ends the test instead of looping.
class TwoAttemptsDialog : public LoginDialogPort {
 public:
  bool Run(LoginForm* form) override {
    ++runs;
    if (runs > 2) return false;
    form->userName = "operator";
    form->password = runs == 1 ? "not it" : "s3cret pw";
    return true;
  }
  int runs = 0;
};

// Tracks whether the Loading window is open and counts the splashes. It ignores the splash's time,
// so nothing waits for it.
class QuietWindows : public StartupWindowsPort {
 public:
  void OpenLoading() override { open = true; }
  void CloseLoading() override { open = false; }
  bool LoadingOpen() const override { return open; }
  void ShowSplash(Clock&, std::chrono::milliseconds) override { ++splashes; }
  bool open = false;
  int splashes = 0;
};

TEST(ServiceLogin, AProfileFromTheInstallStepSetsExactlyItsRights) {
  nim::test::TempDir dir("varnel-service");
  fs::create_directories(dir.File("odbc"));
  fs::create_directories(dir.File("root"));
  // The install step and the service share this environment, so the service finds the profile the
  // install step wrote, and both stay inside the temporary folder.
  const std::vector<std::string> env = {"ODBCSYSINI=" + dir.File("odbc"), "ODBCINI=" + dir.File("user-odbc.ini"),
                                        "NIMBREL_HOME=" + dir.File("root")};
  std::ofstream(dir.File("rights.txt")) << "REF.TOP=1\nSEC.TOP=0\nCFG.OK=1\nDSM.WIZARD=0\n";
  nim::test::ChildProcess install(
      {"/bin/sh", "-c",
       "printf 's3cret pw\\n' | '" + std::string(OSTREL_INSTALL) + "' '" + dir.File("root") + "' --first-user operator --rights '" +
           dir.File("rights.txt") + "'"},
      env);
  ASSERT_EQ(install.Wait(60s), 0) << install.Output();

  nim::test::NamingService names;
  nim::test::ChildProcess ostrel({OSTREL_PROGRAM, "-ORBInitRef", names.InitRef(), "-L" + dir.File("ostrel.log")}, env);
  // Logging in before this line appears could find no security manager to talk to.
  ostrel.WaitForOutput("Running server", 30s);

  // The console reaches the service through the test's own naming service, whose port differs from
  // run to run.
  const std::string settings =
      dir.Write("varnel.ini", "[initial]\nHost=127.0.0.1\nNameServicePort=" + std::to_string(names.port()) + "\n");
  testing::RecordingPrompt prompt;
  testing::ScriptedClock clock;
  COrbSession session(&prompt, &clock);
  OrbLoginSession loginSession(session);
  TwoAttemptsDialog dialog;
  QuietWindows windows;
  MemoryProfile profile;
  AppPorts ports;
  ports.prompt = &prompt;
  ports.clock = &clock;
  ports.loginDialog = &dialog;
  ports.windows = &windows;
  ports.session = &loginSession;
  ports.profile = &profile;
  ports.createFrameAndView = [] { return true; };
  CSecurityRights rights;
  CVarnelClientApp app(ports, dir.File("root"), settings, rights);
  ASSERT_TRUE(app.InitInstance());

  EXPECT_EQ(dialog.runs, 2);
  ASSERT_GE(prompt.asked.size(), 1u);
  EXPECT_EQ(prompt.asked[0].text, "Login failed. Username and or Password is incorrect.");
  EXPECT_TRUE(windows.open);
  EXPECT_EQ(windows.splashes, 1);
  std::vector<std::string> allowed;
  std::vector<std::string> namesInTable;
  rights.GetNames(&namesInTable);
  for (const std::string& name : namesInTable)
    if (IsAllowed(rights, name)) allowed.push_back(name);
  // REF.TOP and CFG.OK come from the rights file, while the lines ending in 0 allow nothing.
  // DSM.LIFE.RUNALL is in no line of that file; the login allows it by itself.
  EXPECT_EQ(allowed, (std::vector<std::string>{"CFG.OK", "DSM.LIFE.RUNALL", "REF.TOP"}));
  // The console's ORB session is ended while the service is still there, and only then is the
  // service stopped and its exit code checked.
  session.Reset();
  EXPECT_EQ(ostrel.Stop(), 0) << ostrel.Output();
}

}  // namespace
}  // namespace nim::varnel

#endif
