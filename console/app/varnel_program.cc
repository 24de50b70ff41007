/*
 * Builds the Qt program around CVarnelClientApp: it creates the real ports, wires the main window
 * and its tools, runs the event loop and takes everything down in order. The wiring sits in
 * createFrameAndView, which InitInstance calls only after a successful login. Menu hooks, tool
 * launchers and view callbacks are lambdas that mostly refer to the locals of RunVarnel, so those
 * locals have to stay alive for as long as a click can arrive. Tools are registered by command
 * number in the shared ToolLaunchers, and the dialogs opened here run modally.
 */
#include "varnel_program.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <memory>

#include "admin_connection_dlg.h"
#include "agent_pages_setup.h"
#include "call_waiter.h"
#include "remote_call.h"
#include "client_view.h"
#include "config_editor_dlg.h"
#include "dsm_command_handlers.h"
#include "dsm_definition_handlers.h"
#include "dsm_wizard.h"
#include "event_scheduling_dlg.h"
#include "layout/layout.h"
#include "macro_tools.h"
#include "macro_view_adapter.h"
#include "mail_targets_dlg.h"
#include "main_frame.h"
#include "message_log_tools.h"
#include "qt_app_ports.h"
#include "qt_ports.h"
#include "ref_data_dlg.h"
#include "run_all_handler.h"
#include "se_command_handlers.h"
#include "settings.h"
#include "startup_dlgs.h"
#include "tool_launchers.h"
#include "user_profiles_dlg.h"
#include "varnel_client_doc.h"

namespace nim::varnel {

int RunVarnel(int argc, char** argv) {
  // Has to exist before any widget is created, and as the first local it is destroyed last.
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(CVarnelClientApp::kTitle);
  QApplication::setQuitOnLastWindowClosed(true);

  QtUserPrompt prompt;
  GuiClock clock;
  // The clicks' remote calls run off the window's thread from here on.
  ScopedCallWaiter callWaiter;
  QtLoginDialog loginDialog;
  QtStartupWindows windows;
  COrbSession& session = COrbSession::Instance();
  // Done before InitInstance, whose login resets and initialises this same session through
  // loginSession.
  session.SetPorts(&prompt, &clock);
  OrbLoginSession loginSession(session);
  QSettingsProfile profile("Local AppWizard-Generated Applications", CVarnelClientApp::kTitle);

  const std::string settingsPath = SettingsFilePath();
  // Empty until createFrameAndView fills them. They are declared out here because the lambdas
  // below capture them by reference and the objects must survive that function's return.
  std::unique_ptr<CVarnelClientDoc> doc;
  std::unique_ptr<CMainFrame> frame;
  std::unique_ptr<CAdminConnectionDlg> connectionDialog;
  std::unique_ptr<CViewMacroAdapter> macroView;
  std::unique_ptr<AgentPagesSetup> agentPages;
  CGWClientView* view = nullptr;
  // Lets the hooks name the app before it is constructed. They read the pointer when they run, and
  // it is set before InitInstance builds the frame that uses them.
  CVarnelClientApp* appPtr = nullptr;

  AppPorts ports;
  ports.prompt = &prompt;
  ports.clock = &clock;
  ports.loginDialog = &loginDialog;
  ports.windows = &windows;
  ports.session = &loginSession;
  ports.profile = &profile;
  ports.openDocument = [](const std::string& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
  };
  // The frame is looked up at each call, so the box gets the current frame as parent, or none
  // while no frame exists.
  ports.showAbout = [&] {
    CAboutDlg about(&ConsoleBitmap(170), frame.get());
    about.exec();
  };
  ports.createFrameAndView = [&] {
    doc = std::make_unique<CVarnelClientDoc>(settingsPath, session, prompt);
    FrameHooks hooks;
    hooks.about = [&] { appPtr->OnAppAbout(); };
    hooks.help = [&] { appPtr->WinHelp(); };
    // A new document: the document keeps nothing to reset; the view starts again.
    hooks.restart = [&] { view->OnInitialUpdate(); };
    // The string argument is ignored; the hook goes through the same launcher entry as
    // kCmdSecurity, registered further down, so both routes open the same dialog.
    hooks.openUserProfiles = [&](const std::string&) {
      ToolContext context;
      context.view = view;
      context.doc = doc.get();
      ToolLaunchers::Instance().Launch(kCmdSecurity, context);
    };
    // Each request replaces the previous dialog and destroys it, so a returned pointer is good
    // only until the next request. Ownership stays with connectionDialog.
    hooks.connectionDialog = [&]() -> ConnectionPrompt* {
      connectionDialog = std::make_unique<CAdminConnectionDlg>();
      return connectionDialog.get();
    };
    frame = std::make_unique<CMainFrame>(prompt, &ConsoleBitmap(128), hooks);
    frame->SetDocument(doc.get());
    ViewPorts viewPorts;
    viewPorts.prompt = &prompt;
    viewPorts.doc = doc.get();
    viewPorts.session = &session;
    viewPorts.sePicture = &ConsoleBitmap(168);
    viewPorts.waitCursor = [&](bool on) { windows.SetWaitCursor(on); };
    agentPages = std::make_unique<AgentPagesSetup>(prompt, clock, profile, settingsPath,
                                                   [&](bool on) { windows.SetWaitCursor(on); });
    // The pages are made by agentPages, which is kept beyond this function and released only after
    // the frame.
    viewPorts.agentPage = agentPages->MakeRIRurizPage();
    viewPorts.agentListPage = agentPages->MakeAgentListPage();
    view = new CGWClientView(std::move(viewPorts));
    DSMCommandPorts dsmPorts;
    dsmPorts.prompt = &prompt;
    dsmPorts.waitCursor = [&](bool on) { windows.SetWaitCursor(on); };
    auto* dsmHandlers = new CDSMCommandHandlers(view, std::move(dsmPorts));
    // The DSM wizard stops and refreshes DSMs through the view.
    ToolLaunchers::Instance().Register(1035, [&, dsmHandlers](const ToolContext& context) {
      FunctionWizardView wizardView;
      wizardView.stop = [dsmHandlers](Nim::DSInfo& info) { return dsmHandlers->commands().StopDSM(info); };
      wizardView.refresh = [&] { view->RefreshDSMs(); };
      wizardView.waitCursor = [&](bool on) { windows.SetWaitCursor(on); };
      DSMWizardPorts wizardPorts;
      // The managers are asked of the session at each launch instead of being kept from start-up,
      // here and in the tools below.
      wizardPorts.configMgr = session.GetConfigMgr();
      wizardPorts.deviceMgr = session.GetDeviceMgr();
      wizardPorts.prompt = &prompt;
      wizardPorts.view = &wizardView;
      wizardPorts.clock = &clock;
      CDSMWizard wizard(wizardPorts, context.view, &ConsoleBitmap(1670));
      wizard.exec();
    });
    DSMCommandPorts sePorts;
    sePorts.prompt = &prompt;
    sePorts.waitCursor = [&](bool on) { windows.SetWaitCursor(on); };
    // Takes a copy of sePorts, because the definition handlers on the next line move from it.
    // Swapping the two would hand over moved-from ports.
    auto* seHandlers = new CSECommandHandlers(view, sePorts);
    new CDSMDefinitionHandlers(view, std::move(sePorts));
    RunAllPorts runAllPorts;
    runAllPorts.prompt = &prompt;
    new CRunAllHandler(view, std::move(runAllPorts));
    // Macros (1633) run the view's own page commands, the engines' too.
    macroView = std::make_unique<CViewMacroAdapter>(view, dsmHandlers);
    // As the DSM items: a refused right fails the item, otherwise the
    // state the list shows decides (an engine already Offline is shut down).
    macroView->activateSE = [seHandlers] {
      seHandlers->OnActivateSE();
      return seHandlers->commands().lastCommandRan();
    };
    macroView->shutdownSE = [seHandlers] {
      seHandlers->OnShutdownSE();
      return seHandlers->commands().lastCommandRan();
    };
    // The getter runs when a macro needs the view, and gives null as long as no view has been
    // created.
    RegisterMacroTool(ToolLaunchers::Instance(), prompt, [&]() -> MacroView* { return view ? macroView.get() : nullptr; });
    // Configurations: the sync engines' from the engines' page, the DSMs'
    // from any other.
    ToolLaunchers::Instance().Register(1032, [&](const ToolContext& context) {
      QtFileChooser chooser(context.view);
      CConfigEditorDlg editor(session.GetConfigMgr(), prompt, chooser, context.view);
      // Page 0 gives class 0 and every other page gives class 1, so page 3 also edits the DSMs'
      // configurations.
      editor.deviceClass = context.activePage == 0 ? 0 : 1;
      // Migrate In and Out, on the installation's database and activator.
      const std::string root = nim::layout::InstallationRoot();
      // The migration paths all start from one root: for a root of /opt/app the working folder
      // becomes /opt/app/bin.
      editor.migration.ports.root = root;
      editor.migration.ports.prompt = &prompt;
      nim::admin::RegistrationPlaces places;
      places.root = root;
      places.programs = nim::layout::ProgramsFolder();
      places.working_folder = root + "/bin";
      editor.migration.ports.registerDsm = ConsoleRegistrar(session.orb(), settingsPath, places);
      editor.migration.deviceMgr = [&] { return session.GetDeviceMgr(); };
      editor.migration.stopDsm = [dsmHandlers](Nim::DSInfo& info) { return dsmHandlers->commands().StopDSM(info); };
      editor.migration.refreshView = [&] { view->RefreshDSMs(); };
      editor.exec();
    });
    ToolLaunchers::Instance().Register(1034, [&](const ToolContext& context) {
      CRefDataDlg editor(session.GetConfigMgr(), prompt, context.view);
      editor.exec();
    });
    ToolLaunchers::Instance().Register(kCmdSecurity, [&](const ToolContext& context) {
      // Hides the outer AppPorts of the same name; these ports live only as long as the modal
      // dialog.
      UserProfilesPorts ports;
      ports.securityMgr = session.GetSecurityMgr();
      ports.prompt = &prompt;
      CUserProfilesDlg profiles(ports, context.view);
      profiles.exec();
    });
    // Events (1036): the event scheduling dialog on the session's managers.
    ToolLaunchers::Instance().Register(1036, [&](const ToolContext& context) {
      EventSchedulingPorts ports;
      ports.configMgr = session.GetConfigMgr();
      ports.scheduler = session.GetSchedMgr();
      ports.prompt = &prompt;
      CEventSchedulingDlg events(ports, context.view);
      events.exec();
    });
    // Logs (1033) and Maps (1029).
    RegisterLogAndMapTools(ToolLaunchers::Instance(), prompt, [](QWidget* parent, CVarnelClientDoc* doc) {
      CMailTargetsDlg targets(doc, parent);
      targets.exec();
    });
    // Ends the Loading window that Login left open. CloseLoadingWindow tests whether it is open,
    // so a repeated call does nothing.
    view->onLoaded = [&] { appPtr->CloseLoadingWindow(); };
    view->onHelp = [&] { appPtr->WinHelp(); };
    frame->SetView(view, view);
    frame->FixSize();
    // No path here returns false, so with this wiring an InitInstance that returns false comes
    // from the login.
    return true;
  };
  ports.showMainWindow = [&] {
    frame->show();
    frame->raise();
  };

  // The app takes its own copy of ports, so every member must be filled in before this line; later
  // changes to the local would not reach it.
  CVarnelClientApp app(ports, nim::layout::InstallationRoot(), settingsPath);
  appPtr = &app;
  // ExitInstance is skipped on this path, and the locals are released by their destructors in
  // reverse order of declaration.
  if (!app.InitInstance()) return app.exitCode();
  // A Quit while the start-up's loads waited came before the event loop,
  // which would not hear it.
  const int loopResult = QuitRequested() ? 0 : QApplication::exec();
  const int exitCode = app.ExitInstance();
  // The frame goes first, while the agent pages' setup and the document it was given still exist.
  // Leaving this to the destructors would release agentPages before the frame.
  frame.reset();
  agentPages.reset();
  doc.reset();
  // A non-zero loop result wins: 3 from the loop and 0 from ExitInstance give 3.
  return loopResult != 0 ? loopResult : exitCode;
}

}  // namespace nim::varnel
