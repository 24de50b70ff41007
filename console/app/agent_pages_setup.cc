/*
 * Owns the services the two trigger-agent pages share and wires them into each page's ports. The
 * constructor makes the services once; each Make call then builds a new page holding plain
 * pointers to them. This object, and the prompt, clock and profile it was given, must therefore
 * outlive the pages.
 */
#include "agent_pages_setup.h"

#include "agent_dialogs.h"
#include "agent_pages.h"
#include "console_profile.h"
#include "layout/layout.h"
#include "orb_session.h"
#include "qt_app_ports.h"
#include "qt_ports.h"
#include "registry/registry.h"
#include "service/local_service_control.h"

namespace nim::varnel {

// Lets the pages reach the console's profile through the PageProfile interface. It forwards each
// call unchanged and holds only a reference, so the ConsoleProfile stays the caller's.
class AgentPagesSetup::Profile : public PageProfile {
 public:
  explicit Profile(ConsoleProfile& profile) : profile_(profile) {}
  std::string GetProfileString(const std::string& section, const std::string& key,
                               const std::string& fallback) override {
    return profile_.GetProfileString(section, key, fallback);
  }
  bool WriteProfileString(const std::string& section, const std::string& key, const std::string& value) override {
    return profile_.WriteProfileString(section, key, value);
  }
  int GetProfileInt(const std::string& section, const std::string& key, int fallback) override {
    return profile_.GetProfileInt(section, key, fallback);
  }
  bool WriteProfileInt(const std::string& section, const std::string& key, int value) override {
    return profile_.WriteProfileInt(section, key, value);
  }

 private:
  ConsoleProfile& profile_;
};

AgentPagesSetup::AgentPagesSetup(UserPrompt& prompt, Clock& clock, ConsoleProfile& profile, std::string settingsPath,
                                 std::function<void(bool)> waitCursor)
    : prompt_(prompt),
      clock_(clock),
      settingsPath_(std::move(settingsPath)),
      waitCursor_(std::move(waitCursor)),
      profile_(std::make_unique<Profile>(profile)),
      services_(std::make_unique<service::LocalServiceControl>(service::ServiceSettings::ForThisInstallation())),
      settings_(std::make_unique<CAgentSettings>(registry::MachineRegistry(), prompt, layout::ProgramsFolder())),
      progress_(std::make_unique<CTriggerStatusDlg>()),
      chooser_(std::make_unique<QtFileChooser>()) {}

// Defined here because the header only forward-declares the owned types, and unique_ptr needs them
// complete to delete them.
AgentPagesSetup::~AgentPagesSetup() = default;

QWidget* AgentPagesSetup::MakeRIRurizPage() {
  RIRurizPorts ports;
  ports.prompt = &prompt_;
  ports.clock = &clock_;
  ports.profile = profile_.get();
  ports.services = services_.get();
  ports.progress = progress_.get();
  ports.installationRoot = layout::InstallationRoot();
  ports.settingsPath = settingsPath_;
  // The session is asked at each call, not when the page is made, so the page does not hold on to
  // a manager fetched earlier.
  ports.configMgr = [] { return COrbSession::Instance().GetConfigMgr(); };
  // Copied, not moved: the member is needed again for the other page.
  ports.waitCursor = waitCursor_;
  return new CRIRurizDlg(std::move(ports), chooser_.get(), &ConsoleBitmap(216));
}

QWidget* AgentPagesSetup::MakeAgentListPage() {
  AgentListPorts ports;
  ports.prompt = &prompt_;
  ports.clock = &clock_;
  // The same progress window and file chooser serve both pages, so a change to their state in one
  // page is seen by the other.
  ports.progress = progress_.get();
  ports.settings = settings_.get();
  ports.configMgr = [] { return COrbSession::Instance().GetConfigMgr(); };
  ports.settingsPath = settingsPath_;
  ports.programsFolder = layout::ProgramsFolder();
  ports.waitCursor = waitCursor_;
  // Filled from the members, not from `ports`, which is moved into the page below. The list and
  // its agent sheet get the same settings object.
  AgentSheetPorts sheet;
  sheet.prompt = &prompt_;
  sheet.clock = &clock_;
  sheet.progress = progress_.get();
  sheet.settings = settings_.get();
  sheet.waitCursor = waitCursor_;
  AgentSheetDialogs dialogs;
  dialogs.prompt = &prompt_;
  dialogs.chooser = chooser_.get();
  return new CRIRurizList(std::move(ports), sheet, dialogs, &ConsoleBitmap(216));
}

}  // namespace nim::varnel
