#include "main_frame.h"

#include <QAction>
#include <QBitmap>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>

#include "call_waiter.h"
#include "dib.h"
#include "varnel_client_doc.h"

namespace nim::varnel {
namespace {

struct CommandText {
  int command;
  const char* prompt;   // the status bar's line while the item is under the pointer
  const char* tooltip;  // the button's tip; null for none
};

// The string table's lines for the frame's commands: prompt, then tip.
const CommandText kCommandTexts[] = {
    {kCmdMaps, "Open Map Definition Dialog", "Maps"},
    {kCmdConfigurations, "Open Device Configuration Dialog", "Device Configurations"},
    {kCmdLogs, "Open the System Logs", "Logs"},
    {kCmdReferenceData, "Map Reference Table", "Reference Table"},
    {kCmdEvents, "Scheduler Window", "Scheduler"},
    {kCmdSecurity, "User Profiles", "User Profiles"},
    {kCmdDsmWizard, "Interface to facilitate adding  a new Vellmar Server, Solvane Vomax or Tessaline DSM",
     "DSM Wizard"},
    {kCmdMacros, "Gateway Macro Definitions", "Macros"},
    {kCmdReconnect, "ZQM Agent Host", nullptr},
    {kCmdHelp, "Help", "Help"},
};

const int kToolbarOrder[] = {kCmdMaps,     kCmdConfigurations, kCmdLogs,      kCmdReferenceData,
                             kCmdEvents,   kCmdSecurity,       kCmdDsmWizard, kCmdHelp};

}  // namespace

CMainFrame::CMainFrame(UserPrompt& prompt, const CDib* toolbarBitmap, FrameHooks hooks, const CSecurityRights& rights)
    : QMainWindow(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      prompt_(prompt), hooks_(std::move(hooks)), rights_(rights) {
  // The title is the application's alone; no document name is added to it.
  setWindowTitle("VarnelClient");
  // Closing this window quits the console, also while a call is waited for.
  setProperty(kQuitsConsole, true);

  QMenu* file = menuBar()->addMenu("&File");
  AddCommand(file, kCmdRestart, "&Restart")->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
  file->addSeparator();
  AddCommand(file, kCmdExit, "E&xit");
  QMenu* connection = menuBar()->addMenu("&Connection");
  AddCommand(connection, kCmdReconnect, "Reconnect");
  QMenu* actions = menuBar()->addMenu("&Actions");
  AddCommand(actions, kCmdMaps, "&Maps");
  AddCommand(actions, kCmdConfigurations, "&Configurations");
  AddCommand(actions, kCmdLogs, "&Logs");
  AddCommand(actions, kCmdReferenceData, "&Reference Data");
  AddCommand(actions, kCmdEvents, "&Events");
  AddCommand(actions, kCmdSecurity, "&Security");
  AddCommand(actions, kCmdMacros, "Macros");
  QMenu* view = menuBar()->addMenu("&View");
  QAction* statusBarAction = AddCommand(view, kCmdStatusBar, "&Status Bar");
  statusBarAction->setCheckable(true);
  statusBarAction->setChecked(true);
  QMenu* help = menuBar()->addMenu("&Help");
  AddCommand(help, kCmdAbout, "&About...");
  AddCommand(help, kCmdHelp, "Help Contents")->setShortcut(QKeySequence(Qt::Key_F1));
  // The wizard has a button but no menu item.
  QAction* wizard = new QAction("DSM Wizard", this);
  wizard->setProperty("commandId", kCmdDsmWizard);
  connect(wizard, &QAction::triggered, this, [this] { Command(kCmdDsmWizard); });
  actions_[kCmdDsmWizard] = wizard;

  for (const CommandText& t : kCommandTexts) {
    QAction* action = actions_.at(t.command);
    action->setStatusTip(t.prompt);
    if (t.tooltip) action->setToolTip(t.tooltip);
  }

  QToolBar* toolbar = addToolBar("Standard");
  toolbar->setObjectName("toolbar128");
  toolbar->setIconSize(QSize(kButtonWidth, kButtonHeight));
  toolbar->setMovable(true);
  toolbar->setAllowedAreas(Qt::AllToolBarAreas);
  int index = 0;
  for (int command : kToolbarOrder) {
    if (index > 0) toolbar->addSeparator();
    QAction* action = actions_.at(command);
    if (toolbarBitmap && !toolbarBitmap->IsEmpty()) {
      const QImage cell = toolbarBitmap->image().copy(index * kButtonWidth, 0, kButtonWidth, kButtonHeight);
      // The picture's background (its corner colour) stands for the face of
      // the button, whatever colour the style gives it.
      QPixmap pixmap = QPixmap::fromImage(cell);
      pixmap.setMask(pixmap.createMaskFromColor(QColor::fromRgb(cell.pixel(0, 0)), Qt::MaskInColor));
      action->setIcon(QIcon(pixmap));
    }
    toolbar->addAction(action);
    ++index;
  }

  // The message pane: "Ready" whenever no prompt is shown.
  statusBar()->setObjectName("statusBar");
  statusBar()->setSizeGripEnabled(false);
  connect(statusBar(), &QStatusBar::messageChanged, this, [this](const QString& text) {
    if (text.isEmpty()) statusBar()->showMessage("Ready");
  });
  statusBar()->showMessage("Ready");
  connect(statusBarAction, &QAction::toggled, statusBar(), &QStatusBar::setVisible);
}

QAction* CMainFrame::AddCommand(QMenu* menu, int command, const QString& text) {
  QAction* action = menu->addAction(text);
  action->setProperty("commandId", command);
  actions_[command] = action;
  if (command != kCmdStatusBar) connect(action, &QAction::triggered, this, [this, command] { Command(command); });
  return action;
}

QAction* CMainFrame::Action(int command) const {
  auto it = actions_.find(command);
  return it == actions_.end() ? nullptr : it->second;
}

void CMainFrame::SetView(QWidget* view, FrameCommandTarget* target) {
  view_ = view;
  target_ = target;
  setCentralWidget(view);
}

void CMainFrame::FixSize() {
  adjustSize();
  setFixedSize(sizeHint().expandedTo(minimumSizeHint()));
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  // An editor's unsaved edits get the question its Cancel asks; a save it
  // could not make keeps the console open. Not while a call is waited for:
  // that close gives up the service.
  if (!QuitRequested() && !CallWaitInProgress() && !CancelDialogsBeforeQuit()) {
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
  // The last window's close ends the program; a dialog or box still open
  // would keep it running, so the console quits over it.
  if (event->isAccepted()) QuitConsoleOverOpenWindows(this);
}

void CMainFrame::Command(int command) {
  switch (command) {
    case kCmdRestart: if (hooks_.restart) hooks_.restart(); break;
    case kCmdExit: close(); break;
    case kCmdReconnect:
      if (doc_ && hooks_.connectionDialog) {
        if (ConnectionPrompt* dialog = hooks_.connectionDialog()) doc_->OnReconnect(*dialog);
      }
      break;
    case kCmdMaps: OnMaps(); break;
    case kCmdTypeDefinitions: OnTypeDefinitions(); break;
    case kCmdConfigurations: OnConfigurations(); break;
    case kCmdLogs: OnLogs(); break;
    case kCmdReferenceData: OnReferenceData(); break;
    case kCmdEvents: OnEvents(); break;
    case kCmdSecurity: OnSecurity(); break;
    case kCmdDsmWizard: OnDSMWizard(); break;
    case kCmdMacros: OnMacros(); break;
    case kCmdAbout: if (hooks_.about) hooks_.about(); break;
    case kCmdHelp: if (hooks_.help) hooks_.help(); break;
    default: break;
  }
}

void CMainFrame::PostToView(int command) {
  if (!view_ || !target_) return;
  FrameCommandTarget* target = target_;
  // After the current event, as a posted window message would arrive.
  QMetaObject::invokeMethod(view_.data(), [target, command] { target->OnFrameCommand(command); },
                            Qt::QueuedConnection);
}

bool CMainFrame::Allowed(const std::string& right) {
  if (IsAllowed(rights_, right)) return true;
  prompt_.Show("Not Authorized!", "Security Violation!", PromptButtons::kOk, PromptIcon::kNone);
  return false;
}

void CMainFrame::OnMaps() { PostToView(1029); }
void CMainFrame::OnTypeDefinitions() { PostToView(101); }
void CMainFrame::OnConfigurations() { PostToView(1032); }
void CMainFrame::OnLogs() { PostToView(1033); }
void CMainFrame::OnDSMWizard() { PostToView(1035); }
void CMainFrame::OnMacros() { PostToView(1633); }

void CMainFrame::OnReferenceData() {
  if (Allowed("REF.TOP")) PostToView(1034);
}

void CMainFrame::OnEvents() {
  if (Allowed("SCHED.TOP")) PostToView(1036);
}

void CMainFrame::OnSecurity() {
  if (!Allowed("SEC.TOP")) return;
  if (doc_ && hooks_.openUserProfiles) hooks_.openUserProfiles(doc_->host());
}

}  // namespace nim::varnel
