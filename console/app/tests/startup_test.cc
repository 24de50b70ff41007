// The console's start-up and login, driven through its ports: a scripted
// login dialog, recording windows and prompt, a scripted clock, and a
// security manager served in the test's own ORB.
#include <gtest/gtest.h>

#include <QSettings>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "orb/naming.h"
#include "exception_id.h"
#include "recording_prompt.h"
#include "res_strings.h"
#include "settings.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"
#include "varnel_client_app.h"

namespace nim::varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers the login dialog from a script; an empty script cancels.
class ScriptedLoginDialog : public LoginDialogPort {
 public:
  // Records the host the dialog would show and calls the hook before it looks at the script, so
  // both also happen for a cancelled dialog. An empty host in the script means that the user left
  // the field alone.
  bool Run(LoginForm* form) override {
    shownHosts.push_back(form->host);
    if (onRun) onRun();
    if (script.empty()) return false;
    const LoginForm next = script.front();
    script.pop_front();
    if (!next.host.empty()) form->host = next.host;
    form->userName = next.userName;
    form->password = next.password;
    return true;
  }
  std::deque<LoginForm> script;
  std::vector<std::string> shownHosts;
  std::function<void()> onRun;
};

// Keeps the order of window events as well as the current state of the Loading window, so a test
// can check both the sequence and what is open at the end.
class RecordingWindows : public StartupWindowsPort {
 public:
  void OpenLoading() override {
    open = true;
    events.push_back("loading");
  }
  void CloseLoading() override {
    open = false;
    events.push_back("close loading");
  }
  bool LoadingOpen() const override { return open; }
  void ShowSplash(Clock& clock, std::chrono::milliseconds shown) override {
    events.push_back("splash");
    // The splash's time goes to the scripted clock and so appears in its list of pauses, in order
    // with the login's own.
    clock.Pause(shown);
  }
  bool open = false;
  std::vector<std::string> events;
};

// A session without an ORB whose steps can be told to throw.
class FakeSession : public LoginSessionPort {
 public:
  void Reset() override { ++resets; }
  bool Init(const std::string&) override {
    // The attempt is counted before it can throw, so a failed Init still shows up in `inits`.
    ++inits;
    if (throwOnInit) throwOnInit();
    return true;
  }
  Nim::SecurityMgr_ptr GetSecurityMgr() override { return Nim::SecurityMgr::_nil(); }
  CORBA::ORB_ptr orb() override { return CORBA::ORB::_nil(); }
  unsigned long callTimeoutSeconds() const override { return 5; }
  int resets = 0;
  int inits = 0;
  std::function<void()> throwOnInit;
};

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    fs::create_directories(root());
    // Only the path is set here. The file does not exist until a test calls WriteSettings.
    settingsPath_ = dir_.File("root/varnel.ini");
  }
  std::string root() const { return dir_.File("root"); }
  // The old content is replaced, and the temporary stream closes the file before the call returns.
  void WriteSettings(const std::string& text) { std::ofstream(settingsPath_) << text; }

  // The ports point into this fixture, so an app built from them must not outlive it. The session
  // is passed in because each test brings its own.
  AppPorts Ports(LoginSessionPort* session) {
    AppPorts p;
    p.prompt = &prompt_;
    p.clock = &clock_;
    p.loginDialog = &dialog_;
    p.windows = &windows_;
    p.session = session;
    p.profile = &profile_;
    p.createFrameAndView = [this] {
      steps_.push_back("frame and view");
      // The value is read when the frame is created, so a test may change it after calling
      // Ports().
      return frameCreates_;
    };
    p.showMainWindow = [this] { steps_.push_back("show"); };
    p.openDocument = [this](const std::string& path) { steps_.push_back("open " + path); };
    return p;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& a : prompt_.asked) texts.push_back(a.text);
    return texts;
  }

  nim::test::TempDir dir_{"varnel-start"};
  std::string settingsPath_;
  testing::RecordingPrompt prompt_;
  testing::ScriptedClock clock_;
  ScriptedLoginDialog dialog_;
  RecordingWindows windows_;
  MemoryProfile profile_;
  CSecurityRights rights_;
  std::vector<std::string> steps_;
  bool frameCreates_ = true;
};

TEST_F(StartupTest, WithoutAHostKeyTheConsoleEndsBeforeAnyDialog) {
  // The three cases are a missing host key, the value "none" and an empty file; all count as
  // having no host.
  for (const char* settings : {"[initial]\nNameServicePort=1\n", "[initial]\nhost=none\n", ""}) {
    prompt_.asked.clear();
    WriteSettings(settings);
    FakeSession session;
    CVarnelClientApp app(Ports(&session), root(), settingsPath_, rights_);
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.exitCode(), 1);
    ASSERT_EQ(Texts(), std::vector<std::string>{"Unable to find SecurityMgr host...exiting!"}) << settings;
    EXPECT_EQ(prompt_.asked[0].icon, PromptIcon::kWarning);
    // The start-up has to stop before it asks for a password or starts an ORB.
    EXPECT_TRUE(dialog_.shownHosts.empty());
    EXPECT_EQ(session.inits, 0);
  }
}

TEST_F(StartupTest, RightsAreDefinedBeforeTheDialogAndCancelEndsWithOne) {
  WriteSettings("[initial]\nHost=adminhost\n");
  FakeSession session;
  RightInfo seen;
  bool defined = false;
  // The look-up runs inside the dialog, which is the only way to see what the table holds at that
  // moment.
  dialog_.onRun = [&] { defined = rights_.Lookup("SEC.TOP", &seen); };
  CVarnelClientApp app(Ports(&session), root(), settingsPath_, rights_);
  EXPECT_FALSE(app.InitInstance());
  EXPECT_EQ(app.exitCode(), 1);
  EXPECT_TRUE(defined);
  // The right is known by then but not yet allowed; only a login can allow it.
  EXPECT_FALSE(seen.allowed);
  EXPECT_EQ(dialog_.shownHosts, std::vector<std::string>{"adminhost"});
  EXPECT_TRUE(prompt_.asked.empty());
  EXPECT_EQ(session.inits, 0);
  EXPECT_TRUE(steps_.empty());
}

TEST_F(StartupTest, AnExceptionBeforeTheLoginCallOnlyEndsThatAttempt) {
  // One case for each kind of exception, a CORBA system exception, a CORBA user exception and any
  // other, with the text the console shows for it.
  struct Case {
    std::function<void()> raise;
    std::string text;
  } cases[] = {
      {[] { throw CORBA::TRANSIENT(); }, std::string("SYSTEM EXCEPTION: ") + kServiceNotReachedText},
      {[] { throw CosNaming::NamingContext::NotFound(); }, "USER EXCEPTION: "},
      {[] { throw std::runtime_error("x"); }, "OTHER EXCEPTION!"},
  };
  WriteSettings("[initial]\nHost=adminhost\n");
  for (const Case& c : cases) {
    prompt_.asked.clear();
    clock_.pauses.clear();
    FakeSession session;
    // The throw comes from Init, so the login call itself is never reached.
    session.throwOnInit = c.raise;
    dialog_.script = {{"", "admin", "pw"}};  // then Cancel
    CVarnelClientApp app(Ports(&session), root(), settingsPath_, rights_);
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(Texts(), std::vector<std::string>{c.text});
    // The failed attempt is followed by the 1-second pause, then the next one.
    EXPECT_EQ(clock_.pauses, std::vector<std::chrono::milliseconds>{1000ms});
    // The second dialog is cancelled, so no further session is started.
    EXPECT_EQ(session.inits, 1);
  }
}

// The security manager served in the test's ORB answers from this script.
struct LoginScript {
  enum Answer { kAccept, kRefuse, kCommFailure };
  std::deque<Answer> answers;
  std::vector<std::string> rights;
  std::vector<std::pair<std::string, std::string>> asked;  // user, password
};

class ScriptedSecurityMgr : public POA_Nim::SecurityMgr {
 public:
  explicit ScriptedSecurityMgr(LoginScript* script) : script_(script) {}
  // Notes the credentials, then takes the next answer from the script. Once the script is used up
  // every login is refused. On acceptance the rights travel back in the same profile the caller
  // passed in.
  CORBA::Boolean login(Nim::UserProfile& profile) override {
    script_->asked.emplace_back(profile.user.in(), profile.pwd.in());
    const LoginScript::Answer answer = script_->answers.empty() ? LoginScript::kRefuse : script_->answers.front();
    if (!script_->answers.empty()) script_->answers.pop_front();
    if (answer == LoginScript::kCommFailure) throw CORBA::COMM_FAILURE(0, CORBA::COMPLETED_NO);
    if (answer == LoginScript::kRefuse) return false;
    // A CORBA sequence must be given its length before its elements can be assigned.
    profile.rights.length(static_cast<CORBA::ULong>(script_->rights.size()));
    // Assigning a const char* makes the sequence element copy the text, so the script keeps its
    // own strings.
    for (size_t i = 0; i < script_->rights.size(); ++i) profile.rights[i] = script_->rights[i].c_str();
    return true;
  }
  CORBA::Boolean addUserProfile(const Nim::UserProfile&) override { return false; }
  CORBA::Boolean removeUserProfile(const Nim::UserProfile&) override { return false; }
  // The caller owns the returned sequence, so a new empty one is made for each call.
  Nim::UserProfileSeq* listProfiles() override { return new Nim::UserProfileSeq; }

 private:
  LoginScript* script_;
};

// The real session; after each Init it serves the scripted security
// manager in the new ORB and binds it, as the service would be found.
class ServedSession : public LoginSessionPort {
 public:
  ServedSession(UserPrompt* prompt, Clock* clock, LoginScript* script) : session_(prompt, clock), script_(script) {}
  void Reset() override { session_.Reset(); }
  bool Init(const std::string& settingsPath) override {
    // The host is read from the file at this moment, which shows whether an edited host was stored
    // before the session began.
    initHosts.push_back(ReadOrbSettings(settingsPath).host);
    const bool ok = session_.Init(settingsPath);
    // With `bind` off the ORB starts as usual, but the naming service knows no security manager.
    if (ok && bind) {
      CORBA::ORB_ptr orb = session_.orb();
      CORBA::Object_var rootObj = orb->resolve_initial_references("RootPOA");
      PortableServer::POA_var poa = PortableServer::POA::_narrow(rootObj);
      auto* servant = new ScriptedSecurityMgr(script_);
      PortableServer::ObjectId_var id = poa->activate_object(servant);
      // Activation gave the POA a reference of its own. Dropping the creator's leaves the POA as
      // the servant's only owner, so the servant goes when the POA does.
      servant->_remove_ref();
      CORBA::Object_var ref = poa->id_to_reference(id);
      CosNaming::NamingContext_var names = nim::orb::RootNamingContext(orb);
      nim::orb::BindName(names, "SecurityMgr", ref);
    }
    return ok;
  }
  Nim::SecurityMgr_ptr GetSecurityMgr() override { return session_.GetSecurityMgr(); }
  CORBA::ORB_ptr orb() override { return session_.orb(); }
  unsigned long callTimeoutSeconds() const override { return session_.callTimeoutSeconds(); }

  bool bind = true;
  std::vector<std::string> initHosts;

 private:
  COrbSession session_;
  LoginScript* script_;
};

class LoginTest : public StartupTest {
 protected:
  LoginTest() {
    // The members are built before this body runs, so the naming service already has its port.
    WriteSettings("[initial]\nHost=127.0.0.1\nNameServicePort=" + std::to_string(names_.port()) + "\nCallTimeout=20\n");
  }
  nim::test::NamingService names_;
  LoginScript script_;
};

TEST_F(LoginTest, AnEditedHostIsStoredBeforeTheSessionStartsAndStaysAfterARefusal) {
  // The file names another host, so the host typed into the dialog has to replace it for the login
  // to find the service.
  WriteSettings("[initial]\nhost=elsewhere\nNameServicePort=" + std::to_string(names_.port()) + "\n");
  ServedSession session(&prompt_, &clock_, &script_);
  script_.answers = {LoginScript::kRefuse};
  dialog_.script = {{"127.0.0.1", "admin", "wrong"}};
  dialog_.onRun = [&] { EXPECT_FALSE(windows_.open) << "the Loading window is closed before a retry"; };
  CVarnelClientApp app(Ports(&session), root(), settingsPath_, rights_);
  EXPECT_FALSE(app.InitInstance());  // the second dialog is cancelled

  EXPECT_EQ(session.initHosts, std::vector<std::string>{"127.0.0.1"});
  // The refusal does not undo the stored host.
  EXPECT_EQ(ReadSetting(settingsPath_, "initial", "host", "", kShortRead), "127.0.0.1");
  EXPECT_EQ(dialog_.shownHosts, (std::vector<std::string>{"elsewhere", "127.0.0.1"}));
  EXPECT_EQ(script_.asked, (std::vector<std::pair<std::string, std::string>>{{"admin", "wrong"}}));
  EXPECT_EQ(Texts(), std::vector<std::string>{"Login failed. Username and or Password is incorrect."});
  EXPECT_EQ(windows_.events, (std::vector<std::string>{"loading", "close loading"}));
  // The 2000 ms belong to an attempt whose session started; the test above, where Init throws, has
  // only the 1000 ms that follow a failed attempt.
  EXPECT_EQ(clock_.pauses, (std::vector<std::chrono::milliseconds>{2000ms, 1000ms}));
}

TEST_F(LoginTest, AnUnboundSecurityManagerIsToldAndRetried) {
  ServedSession session(&prompt_, &clock_, &script_);
  session.bind = false;
  dialog_.script = {{"", "admin", "pw"}};
  CVarnelClientApp app(Ports(&session), root(), settingsPath_, rights_);
  EXPECT_FALSE(app.InitInstance());
  std::string unbound;
  // The expected text is read from the string table, not copied. The check that it is not empty
  // keeps a missing string from matching an empty box.
  LoadResString(&unbound, 1343);
  ASSERT_FALSE(unbound.empty());
  EXPECT_EQ(Texts(), std::vector<std::string>{unbound});
  EXPECT_EQ(windows_.events, (std::vector<std::string>{"loading", "close loading"}));
  // One dialog for the failed attempt and one for the retry, which the empty script cancels.
  EXPECT_EQ(dialog_.shownHosts.size(), 2u);
}

TEST_F(LoginTest, ACommFailureDuringLoginEndsTheConsole) {
  ServedSession session(&prompt_, &clock_, &script_);
  script_.answers = {LoginScript::kCommFailure};
  // A second attempt is scripted but must go unused: this failure ends the console, where a
  // refusal would bring the dialog back.
  dialog_.script = {{"", "admin", "pw"}, {"", "admin", "pw"}};
  CVarnelClientApp app(Ports(&session), root(), settingsPath_, rights_);
  EXPECT_FALSE(app.InitInstance());
  EXPECT_EQ(app.exitCode(), 1);
  EXPECT_EQ(Texts(), (std::vector<std::string>{
                         "CORBA SystemException. Login connection failure. the service stopped",
                         "Check that the Implementation Repository is running."}));
  EXPECT_EQ(dialog_.shownHosts.size(), 1u);
  EXPECT_TRUE(steps_.empty());
}

TEST_F(LoginTest, SuccessSetsTheRightsShowsTheSplashAndLeavesLoadingOpen) {
  for (const char* name : {"mailer_temp_1.bat", "mailer_temp_2.bat", "mailer.bat"})
    std::ofstream(dir_.File(std::string("root/") + name)) << "@echo off\n";
  ServedSession session(&prompt_, &clock_, &script_);
  script_.answers = {LoginScript::kRefuse, LoginScript::kAccept};
  // Each entry tries one rule: "=1" allows, "=0" does not, a blank before the 1 does not count as
  // 1, an unknown name is passed over without a box, and a name without a value allows nothing but
  // is reported.
  script_.rights = {"REF.TOP=1", "SEC.TOP=0", "SCHED.TOP= 1", "DSM.WIZARD=0", "NOT.A.RIGHT=1", "SE.LIFE.ACTIVATE"};
  dialog_.script = {{"", "admin", "wrong"}, {"", "admin", "right"}};
  CVarnelClientApp app(Ports(&session), root(), settingsPath_, rights_);
  ASSERT_TRUE(app.InitInstance());
  EXPECT_EQ(app.rights, &rights_);

  EXPECT_TRUE(IsAllowed(rights_, "REF.TOP"));
  EXPECT_FALSE(IsAllowed(rights_, "SEC.TOP"));
  EXPECT_FALSE(IsAllowed(rights_, "SCHED.TOP"));
  EXPECT_FALSE(IsAllowed(rights_, "DSM.WIZARD"));
  // No line of the profile names this right, so the login itself allows it.
  EXPECT_TRUE(IsAllowed(rights_, "DSM.LIFE.RUNALL"));
  EXPECT_FALSE(IsAllowed(rights_, "SE.LIFE.ACTIVATE"));

  EXPECT_EQ(windows_.events, (std::vector<std::string>{"loading", "close loading", "loading", "splash"}));
  EXPECT_TRUE(windows_.open);
  // The first two pauses are the refused attempt, as in the earlier test. The others belong to the
  // accepted one and include the splash's own time, which RecordingWindows hands to the clock.
  EXPECT_EQ(clock_.pauses, (std::vector<std::chrono::milliseconds>{2000ms, 1000ms, 2000ms, 3000ms, 1000ms}));
  EXPECT_EQ(steps_, (std::vector<std::string>{"frame and view", "show"}));
  // This warning comes because root/db/db does not exist here; the next test creates that file and
  // expects no box.
  std::string noTriggers;
  LoadResString(&noTriggers, 1695);
  // The bare name allows nothing, and the box after the login says so.
  ASSERT_EQ(Texts(), (std::vector<std::string>{"Login failed. Username and or Password is incorrect.",
                                               "Your user profile names rights without a value, which allow "
                                               "nothing: SE.LIFE.ACTIVATE. A right is allowed by a line NAME=1.",
                                               noTriggers}));
  EXPECT_EQ(prompt_.asked[1].icon, PromptIcon::kWarning);
  EXPECT_EQ(prompt_.asked[2].icon, PromptIcon::kWarning);
  EXPECT_FALSE(fs::exists(dir_.File("root/mailer_temp_1.bat")));
  EXPECT_FALSE(fs::exists(dir_.File("root/mailer_temp_2.bat")));
  // Only the mailer's numbered temporary files are cleared away; the plain mailer.bat has to
  // survive.
  EXPECT_TRUE(fs::exists(dir_.File("root/mailer.bat")));

  // The main view closes the Loading window; exit cleans up again.
  app.CloseLoadingWindow();
  EXPECT_FALSE(windows_.open);
  // The file is made after the start-up's cleaning, so only ExitInstance can have removed it.
  std::ofstream(dir_.File("root/mailer_temp_3.bat")) << "x";
  EXPECT_EQ(app.ExitInstance(), 0);
  EXPECT_FALSE(fs::exists(dir_.File("root/mailer_temp_3.bat")));
  app.WinHelp();
  EXPECT_EQ(steps_.back(), "open " + root() + "/Varnel.html");
}

TEST_F(StartupTest, WithTheTriggerDatabaseNoWarningAndAFailedFrameEndsTheStartUp) {
  fs::create_directories(dir_.File("root/db"));
  // An empty file is enough, since the warning depends on the file being there and not on its
  // content.
  std::ofstream(dir_.File("root/db/db")) << "";
  struct Case {
    bool frameCreates;
    bool started;
  } cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    steps_.clear();
    prompt_.asked.clear();
    frameCreates_ = c.frameCreates;
    // Each case gets a fresh naming service, so no binding left by the first case can be found by
    // the second.
    nim::test::NamingService names;
    WriteSettings("[initial]\nHost=127.0.0.1\nNameServicePort=" + std::to_string(names.port()) + "\n");
    LoginScript script;
    script.answers = {LoginScript::kAccept};
    ServedSession session(&prompt_, &clock_, &script);
    dialog_.script = {{"", "u", "p"}};
    CVarnelClientApp app(Ports(&session), root(), settingsPath_, rights_);
    EXPECT_EQ(app.InitInstance(), c.started);
    // The message is evaluated only when the check fails, and then there is a first box to read.
    EXPECT_TRUE(prompt_.asked.empty()) << prompt_.asked[0].text;
    const std::vector<std::string> started = {"frame and view", "show"};
    const std::vector<std::string> stopped = {"frame and view"};
    // If the frame can't be created, the main window must not be shown.
    EXPECT_EQ(steps_, c.frameCreates ? started : stopped);
  }
}

TEST(ConsoleProfile, IntegersFallBackOnMissingOrMalformedValues) {
  MemoryProfile profile;
  EXPECT_EQ(profile.GetProfileInt("Settings", "Width", 7), 7);
  EXPECT_TRUE(profile.WriteProfileInt("Settings", "Width", -42));
  EXPECT_EQ(profile.GetProfileInt("Settings", "Width", 7), -42);
  // A trailing letter, an empty value and a number too large for a 32-bit int, whose highest value
  // is 2147483647. Each gives the caller's default of 7, not the leading digits or the -42 stored
  // before.
  for (const char* bad : {"12x", "", "99999999999"}) {
    profile.WriteProfileString("Settings", "Width", bad);
    EXPECT_EQ(profile.GetProfileInt("Settings", "Width", 7), 7) << bad;
  }
  // A key belongs to its section, so Width under Settings is not found under Other.
  EXPECT_EQ(profile.GetProfileString("Other", "Width", "d"), "d");
}

TEST(ConsoleProfile, QtProfileKeepsValuesInTheUsersConfigurationFolder) {
  nim::test::TempDir dir("varnel-profile");
  // The path applies to the whole process. It has to be set before the first profile is made, or
  // the values would go to the real user's folder.
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(dir.path()));
  {
    QSettingsProfile profile("Local AppWizard-Generated Applications", "VarnelClient");
    EXPECT_TRUE(profile.WriteProfileString("Settings", "LastUser", "operator"));
    EXPECT_TRUE(profile.WriteProfileInt("Settings", "Count", 3));
  }
  // The first profile is gone by now, and its end wrote the values out, so a new object has to
  // find them again under the same names.
  QSettingsProfile again("Local AppWizard-Generated Applications", "VarnelClient");
  EXPECT_EQ(again.GetProfileString("Settings", "LastUser", ""), "operator");
  EXPECT_EQ(again.GetProfileInt("Settings", "Count", 0), 3);
  EXPECT_EQ(again.GetProfileString("Settings", "Missing", "d"), "d");
  // The first name becomes the folder and the second the file, with .ini added.
  EXPECT_TRUE(fs::exists(dir.File("Local AppWizard-Generated Applications/VarnelClient.ini")));
}

}  // namespace
}  // namespace nim::varnel
