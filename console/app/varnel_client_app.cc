/*
 * Takes the console from launch to a logged-in main window and cleans up at exit, reaching
 * windows, pauses and the session only through its ports. InitInstance fills the rights table,
 * repeats Login until it succeeds or asks to exit, then has the frame built and shown. Login takes
 * the host from the settings file, lets the dialog change it, has the security manager check the
 * user and applies the returned right lines to the shared table. After a success the Loading
 * window stays open until CloseLoadingWindow is called.
 */
#include "varnel_client_app.h"

#include <filesystem>
#include <vector>

#include "remote_call.h"
#include "exception_id.h"
#include "file_cleaner.h"
#include "orb/call_timeout.h"
#include "res_strings.h"
#include "settings.h"

namespace nim::varnel {
namespace {

constexpr int kNoHostText = 1342;
constexpr int kNoSecurityMgrText = 1343;
constexpr int kLoginRefusedText = 1344;
constexpr int kNoTriggersText = 1695;

}  // namespace

// The rights table is held by reference and must outlive the app. The pointer ports used here have
// no null test and must be set; the std::function ports may be empty, which for createFrameAndView
// ends the start-up.
CVarnelClientApp::CVarnelClientApp(AppPorts ports, std::string installRoot, std::string settingsPath,
                                   CSecurityRights& rights)
    : ports_(std::move(ports)), installRoot_(std::move(installRoot)), settingsPath_(std::move(settingsPath)),
      table_(rights) {}

void CVarnelClientApp::Box(const std::string& text, PromptIcon icon) {
  ports_.prompt->Show(text, kTitle, PromptButtons::kOk, icon);
}

void CVarnelClientApp::BoxOfString(int id, PromptIcon icon) {
  std::string text;
  LoadResString(&text, id);
  Box(text, icon);
}

void CVarnelClientApp::DefineRights() {
  rights = &table_;
  // Qualified because the plain name would find this member instead of the free function.
  nim::varnel::DefineRights(table_);
}

bool CVarnelClientApp::InitInstance() {
  DefineRights();
  for (;;) {
    // An exception out of Login leaves kRetry in place, so after the box the loop pauses and asks
    // again.
    LoginOutcome outcome = LoginOutcome::kRetry;
    try {
      outcome = Login();
    } catch (const CORBA::SystemException& ex) {
      Box("SYSTEM EXCEPTION: " + GetExceptionId(ex));
    } catch (const CORBA::UserException&) {
      Box("USER EXCEPTION: ");
    } catch (...) {
      Box("OTHER EXCEPTION!");
    }
    if (outcome == LoginOutcome::kExit) {
      exitCode_ = 1;
      return false;
    }
    // Reached after a success as well as before a retry. With the default pauses a successful
    // login waits 2000 ms under Loading, 3000 for the splash and 1000 here: 6 seconds besides the
    // calls themselves.
    ports_.clock->Pause(loginRetryPause);
    if (outcome == LoginOutcome::kLoggedIn) break;
  }
  if (!ports_.createFrameAndView || !ports_.createFrameAndView()) {
    exitCode_ = 1;
    return false;
  }
  if (ports_.showMainWindow) ports_.showMainWindow();
  std::error_code ec;
  // With the error_code overload a path that cannot be examined counts as absent and brings the
  // warning instead of an exception. Start-up goes on either way.
  if (!std::filesystem::exists(std::filesystem::path(installRoot_) / kTriggerDatabase, ec))
    BoxOfString(kNoTriggersText, PromptIcon::kWarning);
  DeleteMailerBatchFiles();
  return true;
}

int CVarnelClientApp::ExitInstance() {
  DeleteMailerBatchFiles();
  return 0;
}

void CVarnelClientApp::DeleteMailerBatchFiles() {
  // The outcome only matters to a person reading the report; nobody does here.
  CFileCleaner cleaner;
  std::string report;
  cleaner.DeleteFiles(kMailerBatchPattern, report, installRoot_ + "/");
}

LoginOutcome CVarnelClientApp::Login() {
  const std::string fileHost = ReadSetting(settingsPath_, "initial", "host", "none", kShortRead);
  if (fileHost == "none") {
    BoxOfString(kNoHostText, PromptIcon::kWarning);
    return LoginOutcome::kExit;
  }
  LoginForm form;
  form.host = fileHost;
  if (!ports_.loginDialog->Run(&form)) return LoginOutcome::kExit;

  // Built once the dialog has closed, so the wait cursor covers only the work that follows; the
  // destructor turns it off on every return and exception.
  struct WaitCursor {
    explicit WaitCursor(StartupWindowsPort* w) : windows(w) { windows->SetWaitCursor(true); }
    ~WaitCursor() { windows->SetWaitCursor(false); }
    StartupWindowsPort* windows;
  } wait(ports_.windows);

  if (form.host != fileHost) {
    std::string error;
    // The session reads the host from the file, so a host that cannot be
    // stored would silently connect to the old one: say so.
    if (!WriteSetting(settingsPath_, "initial", "host", form.host, &error)) Box(error, PromptIcon::kWarning);
  }
  // Must follow the write above: Init gets only the settings path, so a host typed in the dialog
  // reaches the session through the file.
  ports_.session->Reset();
  ports_.session->Init(settingsPath_);

  Nim::UserProfile profile;
  profile.user = form.userName.c_str();
  profile.pwd = form.password.c_str();
  profile.rights.length(0);
  profile.bDirty = false;
  profile.bDeleted = false;

  ports_.windows->OpenLoading();
  ports_.clock->Pause(loadingPause);

  Nim::SecurityMgr_ptr security = ports_.session->GetSecurityMgr();
  if (CORBA::is_nil(security)) {
    ports_.windows->CloseLoading();
    BoxOfString(kNoSecurityMgrText);
    return LoginOutcome::kRetry;
  }
  try {
    // The login's own copy of the profile comes back with the rights.
    const Nim::SecurityMgr_var manager = Nim::SecurityMgr::_duplicate(security);
    const CORBA::ORB_var orb = CORBA::ORB::_duplicate(ports_.session->orb());
    const unsigned long seconds = ports_.session->callTimeoutSeconds();
    const Nim::UserProfile asked = profile;
    // The lambda captures by value, so the call holds its own references and its own profile and
    // needs no local of Login; the answer comes back as a pair.
    const std::pair<bool, Nim::UserProfile> answer = RemoteCall<std::pair<bool, Nim::UserProfile>>(
        "the login", [manager, orb, seconds, asked] {
          nim::orb::ScopedCallTimeout bound(orb.in(), seconds);
          Nim::UserProfile answered = asked;
          const bool ok = manager->login(answered);
          return std::make_pair(ok, answered);
        });
    const bool accepted = answer.first;
    profile = answer.second;
    if (!accepted) {
      ports_.windows->CloseLoading();
      BoxOfString(kLoginRefusedText);
      return LoginOutcome::kRetry;
    }
    std::vector<std::string> lines;
    for (CORBA::ULong i = 0; i < profile.rights.length(); ++i) lines.emplace_back(profile.rights[i].in());
    const std::vector<std::string> bare = ApplyRightLines(table_, lines);
    if (!bare.empty()) {
      std::string names;
      for (const std::string& name : bare) names += (names.empty() ? "" : ", ") + name;
      Box("Your user profile names rights without a value, which allow nothing: " + names +
              ". A right is allowed by a line NAME=1.",
          PromptIcon::kWarning);
    }
  } catch (const CORBA::SystemException& ex) {
    // A failed call ends the program, unlike a nil manager or a refused login, which lead to
    // another attempt.
    ports_.windows->CloseLoading();
    Box("CORBA SystemException. Login connection failure. " + GetExceptionId(ex));
    Box("Check that the Implementation Repository is running.");
    return LoginOutcome::kExit;
  } catch (...) {
    ports_.windows->CloseLoading();
    Box("Connection to Varnel service has failed.", PromptIcon::kWarning);
    return LoginOutcome::kExit;
  }
  ports_.windows->ShowSplash(*ports_.clock, splashPause);
  return LoginOutcome::kLoggedIn;
}

void CVarnelClientApp::OnAppAbout() {
  if (ports_.showAbout) ports_.showAbout();
}

void CVarnelClientApp::WinHelp() {
  if (ports_.openDocument) ports_.openDocument(installRoot_ + "/" + kHelpFileName);
}

void CVarnelClientApp::CloseLoadingWindow() {
  if (ports_.windows->LoadingOpen()) ports_.windows->CloseLoading();
}

}  // namespace nim::varnel
