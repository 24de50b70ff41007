#pragma once
// CVarnelClientApp: brings the console up in a fixed order (rights, login
// loop, frame and view, the trigger database check, the mailer's leftover
// batch files) and cleans up at exit. Every window, pause and remote call
// goes through a port, so tests run the whole start-up with fakes.

#include <chrono>
#include <functional>
#include <string>

#include "admin_interfaces.h"
#include "console_profile.h"
#include "orb_session.h"
#include "ports.h"
#include "rights.h"

namespace nim::varnel {

// What the login dialog edits.
struct LoginForm {
  std::string host;
  std::string userName;
  std::string password;
};

class LoginDialogPort {
 public:
  virtual ~LoginDialogPort() = default;
  // Shows the dialog modally; false for Cancel.
  virtual bool Run(LoginForm* form) = 0;
};

// The Loading window, the splash window and the wait cursor.
class StartupWindowsPort {
 public:
  virtual ~StartupWindowsPort() = default;
  virtual void OpenLoading() = 0;
  virtual void CloseLoading() = 0;
  virtual bool LoadingOpen() const = 0;
  // Shows the splash window, pauses `shown` on `clock`, and destroys it.
  virtual void ShowSplash(Clock& clock, std::chrono::milliseconds shown) = 0;
  virtual void SetWaitCursor(bool) {}
};

// The part of the ORB session the login uses.
class LoginSessionPort {
 public:
  virtual ~LoginSessionPort() = default;
  virtual void Reset() = 0;
  virtual bool Init(const std::string& settingsPath) = 0;
  // Not duplicated; nil when it cannot be had.
  virtual Nim::SecurityMgr_ptr GetSecurityMgr() = 0;
  virtual CORBA::ORB_ptr orb() = 0;
  virtual unsigned long callTimeoutSeconds() const = 0;
};

// The process's session as the login sees it.
class OrbLoginSession : public LoginSessionPort {
 public:
  explicit OrbLoginSession(COrbSession& session) : session_(session) {}
  void Reset() override { session_.Reset(); }
  bool Init(const std::string& settingsPath) override { return session_.Init(settingsPath); }
  Nim::SecurityMgr_ptr GetSecurityMgr() override { return session_.GetSecurityMgr(); }
  CORBA::ORB_ptr orb() override { return session_.orb(); }
  unsigned long callTimeoutSeconds() const override { return session_.callTimeoutSeconds(); }

 private:
  COrbSession& session_;
};

struct AppPorts {
  UserPrompt* prompt = nullptr;
  Clock* clock = nullptr;
  LoginDialogPort* loginDialog = nullptr;
  StartupWindowsPort* windows = nullptr;
  LoginSessionPort* session = nullptr;
  ConsoleProfile* profile = nullptr;
  // Creates the document, the main frame and the view; false ends the start-up.
  std::function<bool()> createFrameAndView;
  std::function<void()> showMainWindow;
  // Opens a file with the desktop's viewer (the help file).
  std::function<void(const std::string& path)> openDocument;
  // Shows the About box modally.
  std::function<void()> showAbout;
};

enum class LoginOutcome { kLoggedIn, kRetry, kExit };

class CVarnelClientApp {
 public:
  static constexpr const char* kTitle = "VarnelClient";
  static constexpr const char* kHelpFileName = "Varnel.html";
  static constexpr const char* kTriggerDatabase = "db/db";
  static constexpr const char* kMailerBatchPattern = "mailer_temp_*.bat";

  // `installRoot` holds the trigger agent's database, the mailer's batch
  // files and the help file; `settingsPath` is varnel.ini.
  CVarnelClientApp(AppPorts ports, std::string installRoot, std::string settingsPath,
                   CSecurityRights& rights = CSecurityRights::Instance());

  // False ends the program with exitCode().
  bool InitInstance();
  int ExitInstance();
  void DefineRights();
  // One login attempt; kExit asks the program to end with exit code 1.
  LoginOutcome Login();
  void OnAppAbout();
  // Whatever help is asked for, the help file opens at its contents.
  void WinHelp();
  // The main view closes the Loading window once it has loaded.
  void CloseLoadingWindow();

  int exitCode() const { return exitCode_; }
  CSecurityRights* rights = nullptr;

  std::chrono::milliseconds loginRetryPause{1000};
  std::chrono::milliseconds loadingPause{2000};
  std::chrono::milliseconds splashPause{3000};

 private:
  void Box(const std::string& text, PromptIcon icon = PromptIcon::kNone);
  void BoxOfString(int id, PromptIcon icon = PromptIcon::kNone);
  void DeleteMailerBatchFiles();

  AppPorts ports_;
  std::string installRoot_;
  std::string settingsPath_;
  CSecurityRights& table_;
  int exitCode_ = 0;
};

}  // namespace nim::varnel
