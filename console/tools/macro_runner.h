#pragma once
// CMacroRunner: plays a stored macro against the console's main view. Most
// actions select the item's device in the view's DSM or SE list, call the
// view's own command handler and read back the status text the view wrote;
// Sync and Detach call the device manager the view hands out after the
// right their buttons check (a refusal fails the item). Progress shows in the
// runner dialog's tree, one entry per item, marked succeeded or failed.
// Runs on the window thread, its remote calls through RemoteCall; the
// view's quiet boxes are off during a run.

#include <QIcon>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "admin/scheduler/action_runner.h"
#include "macro_view.h"
#include "ports.h"
#include "profile_store.h"

class QDialog;
class QTreeWidgetItem;

namespace nim::varnel {

class CMacroRunnerDlg;

class CMacroRunner : public nim::admin::CActionRunner {
 public:
  static constexpr const char* kCriticalFailure = "Critical Item failure!";
  static constexpr const char* kNotRunHere = "this console has no command for it: the item was not run.";
  // Images of the tree: 0 not run, 2 failed, 3 succeeded, 4 the macro.
  static constexpr int kImageNotRun = 0;
  static constexpr int kImageFailed = 2;
  static constexpr int kImageSucceeded = 3;
  static constexpr int kImageMacro = 4;
  // A blocking Synchronize waits for the DSM to finish; the service gives
  // up after its own bound (23 h), so the call's bound lies above it.
  static constexpr std::chrono::milliseconds kSyncCallBound = std::chrono::hours(24);

  // `view` may be null (a runner that cannot run); `prompt` shows the
  // runner's own boxes and must outlive it.
  CMacroRunner(MacroView* view, UserPrompt* prompt);
  CMacroRunner& operator=(const CMacroRunner& other);
  CMacroRunner(const CMacroRunner&) = delete;

  void SetProfile(const ActionProfile& profile) { profile_ = profile; }
  const ActionProfile& profile() const { return profile_; }
  void SetDialog(CMacroRunnerDlg* dialog);
  void FillTree();

  bool RunProfile() override;
  // True when the item succeeded; false for a failed item, critical or not
  // (codes 6 to 8 among them), and for a text that names no item.
  bool RunItem(const std::string& itemText) override;
  bool OnItemFailure(ActionItem& item) override;
  bool Activate(ActionItem& item) override;
  bool Attach(ActionItem& item) override;
  bool Sync(ActionItem& item) override;
  bool Run(ActionItem& item) override;
  bool Shutdown(ActionItem& item) override;
  bool Detach(ActionItem& item) override;
  // Activate to Detach as the base dispatches them; Init, Pause and Resume,
  // which this console cannot run, fail with kNotRunHere.
  bool Dispatch(ActionItem& item) override;

  bool SelectSERow(const std::string& name);
  bool SelectDSMRow(const std::string& name);
  std::string GetDSMState(const std::string& name);
  std::string GetSEState(const std::string& name);
  void LoadImages();
  // Status 0 success, 1 failure, anything else not run.
  void SetItemImage(long idNumber, int status);
  static std::string FormatItemText(const ActionItem& item);

  // The bound of a Sync call; tests shorten it. Sync and Detach run through
  // RemoteCall, off the window's thread; "Stop Waiting" fails the item
  // without waiting for the call any longer.
  std::chrono::milliseconds syncCallBound = kSyncCallBound;
  const std::vector<QIcon>& images() const { return images_; }

 private:
  // The tree entry of an item number (0 the macro), null when none.
  QTreeWidgetItem* Entry(long idNumber) const;
  void SelectEntry(QTreeWidgetItem* entry);
  bool SelectRow(MacroPage page, const std::string& name);
  std::string StateOf(MacroPage page, const std::string& name);
  // Selects the device's row, runs the command and checks the state it
  // leaves; any exception fails the item.
  bool PageAction(ActionItem& item, MacroPage page, MacroCommand command, const std::vector<std::string>& success);
  // The item's outcome: its image, and whether the run goes on.
  bool Finish(ActionItem& item, bool succeeded);
  static std::vector<ActionItem> SortedItems(const std::vector<ActionItem>& items);

  ActionProfile profile_;
  MacroView* view_ = nullptr;
  UserPrompt* prompt_ = nullptr;
  CMacroRunnerDlg* dialog_ = nullptr;
  std::vector<QIcon> images_;
  std::map<long, QTreeWidgetItem*> entries_;
  bool item_failed_ = false;  // set by a failure, for RunItem
};

}  // namespace nim::varnel
