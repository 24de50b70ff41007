#pragma once
// CMacroRunner: plays a stored macro against the console's main view. Most
// actions select the item's device in the view's DSM or SE list, call the
// view's own command handler and read back the status text the view wrote;
// Sync and Detach call the device manager the view hands out after the
// right their buttons check (a refusal fails the item). Progress shows in the
// runner dialog's tree, one entry per item, marked succeeded or failed.
// Runs on the window thread; the view's quiet boxes are off during a run.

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
  // True when the item succeeded (codes 6 to 8 count as done); false for a
  // failed item, critical or not, and for a text that names no item.
  bool RunItem(const std::string& itemText) override;
  bool OnItemFailure(ActionItem& item) override;
  bool Activate(ActionItem& item) override;
  bool Attach(ActionItem& item) override;
  bool Sync(ActionItem& item) override;
  bool Run(ActionItem& item) override;
  bool Shutdown(ActionItem& item) override;
  bool Detach(ActionItem& item) override;

  bool SelectSERow(const std::string& name);
  bool SelectDSMRow(const std::string& name);
  std::string GetDSMState(const std::string& name);
  std::string GetSEState(const std::string& name);
  void LoadImages();
  // Status 0 success, 1 failure, anything else not run.
  void SetItemImage(long idNumber, int status);
  static std::string FormatItemText(const ActionItem& item);

  // The bound of a Sync call; tests shorten it. The call runs on a thread
  // of its own, never on the window's, which waits in a box whose "Stop
  // Waiting" fails the item without waiting for the call any longer.
  std::chrono::milliseconds syncCallBound = kSyncCallBound;
  // Runs the wait box; QDialog::exec by default. Tests answer in its place.
  std::function<int(QDialog&)> runWait;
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
  // Runs `call` under syncCallBound on a thread of its own while the
  // window's thread waits (see runWait); false when the call failed or
  // raised, or the operator stopped waiting.
  bool CallOffWindowThread(const std::string& what, std::function<bool()> call);

  ActionProfile profile_;
  MacroView* view_ = nullptr;
  UserPrompt* prompt_ = nullptr;
  CMacroRunnerDlg* dialog_ = nullptr;
  std::vector<QIcon> images_;
  std::map<long, QTreeWidgetItem*> entries_;
  bool item_failed_ = false;  // set by a failure, for RunItem
};

}  // namespace nim::varnel
