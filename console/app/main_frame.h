#pragma once
// CMainFrame: the console's fixed-size main window with menu 128, toolbar
// 128 and a status bar, holding the main view. The Actions commands reach
// the view as queued calls; three of them check a right first.

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <map>
#include <string>

#include "ports.h"
#include "rights.h"

class QAction;

namespace nim::varnel {

class CDib;
class CVarnelClientDoc;
class ConnectionPrompt;

// Command numbers of menu and toolbar 128.
enum FrameCommand : int {
  kCmdRestart = 57600,
  kCmdExit = 57665,
  kCmdReconnect = 1632,
  kCmdMaps = 1291,
  kCmdTypeDefinitions = 1292,
  kCmdConfigurations = 1293,
  kCmdLogs = 1294,
  kCmdReferenceData = 1295,
  kCmdEvents = 1296,
  kCmdSecurity = 1298,
  kCmdDsmWizard = 1668,
  kCmdMacros = 1633,
  kCmdStatusBar = 59393,
  kCmdAbout = 57664,
  kCmdHelp = 57670,
};

// The commands the view receives from the frame: 1029 maps, 1032
// configuration editor, 1033 message log, 1034 reference data, 1035 DSM
// wizard, 1036 event scheduling, 1633 macros (and 101, which it ignores).
class FrameCommandTarget {
 public:
  virtual ~FrameCommandTarget() = default;
  virtual void OnFrameCommand(int command) = 0;
};

// What the frame asks of the application and of tools built elsewhere.
struct FrameHooks {
  std::function<void()> about;
  std::function<void()> help;
  std::function<void()> restart;
  // The user-profiles dialog, modal, for the document's host.
  std::function<void(const std::string& host)> openUserProfiles;
  // The connection dialog of Reconnect.
  std::function<ConnectionPrompt*()> connectionDialog;
};

class CMainFrame : public QMainWindow {
 public:
  static constexpr int kButtonWidth = 37;
  static constexpr int kButtonHeight = 31;

  // `toolbarBitmap` is bitmap 128: the buttons side by side, in toolbar order.
  CMainFrame(UserPrompt& prompt, const CDib* toolbarBitmap, FrameHooks hooks,
             const CSecurityRights& rights = CSecurityRights::Instance());

  // The view becomes the central widget; `target` receives its commands.
  void SetView(QWidget* view, FrameCommandTarget* target);
  void SetDocument(CVarnelClientDoc* doc) { doc_ = doc; }

  // Runs a command as its menu item or toolbar button does.
  void Command(int command);
  QAction* Action(int command) const;

  void OnMaps();
  void OnTypeDefinitions();
  void OnConfigurations();
  void OnLogs();
  void OnReferenceData();
  void OnEvents();
  void OnSecurity();
  void OnDSMWizard();
  void OnMacros();

  // The frame keeps the size its contents need: no border to drag, no maximise.
  void FixSize();

 protected:
  // Closing the frame quits the console, whatever dialog or box is open.
  void closeEvent(QCloseEvent* event) override;

 private:
  QAction* AddCommand(QMenu* menu, int command, const QString& text);
  void PostToView(int command);
  bool Allowed(const std::string& right);

  UserPrompt& prompt_;
  FrameHooks hooks_;
  const CSecurityRights& rights_;
  QPointer<QWidget> view_;
  FrameCommandTarget* target_ = nullptr;
  CVarnelClientDoc* doc_ = nullptr;
  std::map<int, QAction*> actions_;
};

}  // namespace nim::varnel
