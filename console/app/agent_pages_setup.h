#pragma once
// What the console program gives the trigger-agent pages of its sheet: its
// per-user profile, the service layer of this installation, the machine's
// registry, the progress window, and the two pages made with them.

#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace nim::service {
class LocalServiceControl;
}

namespace nim::varnel {

class CAgentSettings;
class CRIRurizDlg;
class CRIRurizList;
class CTriggerStatusDlg;
class Clock;
class ConsoleProfile;
class FileChooser;
class UserPrompt;

class AgentPagesSetup {
 public:
  AgentPagesSetup(UserPrompt& prompt, Clock& clock, ConsoleProfile& profile, std::string settingsPath,
                  std::function<void(bool)> waitCursor);
  ~AgentPagesSetup();

  // The pages, owned by whoever takes them (the sheet).
  QWidget* MakeRIRurizPage();
  QWidget* MakeAgentListPage();

 private:
  class Profile;
  UserPrompt& prompt_;
  Clock& clock_;
  std::string settingsPath_;
  std::function<void(bool)> waitCursor_;
  std::unique_ptr<Profile> profile_;
  std::unique_ptr<service::LocalServiceControl> services_;
  std::unique_ptr<CAgentSettings> settings_;
  std::unique_ptr<CTriggerStatusDlg> progress_;
  std::unique_ptr<FileChooser> chooser_;
};

}  // namespace nim::varnel
