/*
 * Runs the items of a macro through the console's view and shows each outcome as a picture in the
 * runner dialog's tree. RunProfile walks a sorted copy of the items and RunItem picks one from its
 * row text; both go through Dispatch to the method for the action. Those methods end in Finish or
 * OnItemFailure, which mark the tree row and return whether the run may go on, not whether the
 * item succeeded. The dialog must be set before FillTree, and FillTree must have run before
 * results can appear, because rows are found through entries_.
 */
#include "macro_runner.h"

#include <QPainter>
#include <QPixmap>
#include <QTreeWidget>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "client_view_model.h"
#include "exception_id.h"
#include "macro_dialogs.h"
#include "orb_session.h"
#include "orb/call_timeout.h"
#include "remote_call.h"
#include "report_list.h"

namespace nim::varnel {
namespace {

// Holds the image index beside the icon, since a QIcon does not tell which picture it was made
// from.
constexpr int kImageRole = Qt::UserRole + 1;

// Our own pictures for the macro icons: a sheet with lines, tinted.
QIcon SheetIcon(QColor tint, bool gear) {
  QPixmap pixmap(16, 16);
  // A new QPixmap has undefined pixels until it is filled.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(tint.darker(160), 1));
  p.setBrush(QColor(250, 250, 240));
  p.drawRect(QRectF(2.5, 1.5, 10, 13));
  p.setPen(QPen(tint, 1.4));
  // With the disc, the lines stop at x 8.5 instead of 10.5, because the disc begins at 9.
  for (double y : {5.0, 8.0, 11.0}) p.drawLine(QPointF(4.5, y), QPointF(gear ? 8.5 : 10.5, y));
  if (gear) {
    p.setBrush(tint);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(9, 9, 6, 6));
  }
  return QIcon(pixmap);
}

QIcon MacroIcon(int resourceId) {
  switch (resourceId) {
    case 160: return SheetIcon(QColor(30, 90, 200), false);  // a macro
    case 161: return SheetIcon(QColor(30, 90, 200), true);
    case 162: return SheetIcon(QColor(120, 120, 120), false);
    case 163: return SheetIcon(QColor(200, 120, 20), true);
    default: return StateIcon(resourceId);
  }
}

// Sets the view's quiet boxes off for the life of a run, and on again
// however the run ends.
class QuietView {
 public:
  // The destructor sets the flag to true and does not restore an earlier value, so two of these
  // must not overlap: the inner one's end would bring the boxes back for the rest of the outer
  // run.
  QuietView() { g_bShowViewMessages = false; }
  ~QuietView() { g_bShowViewMessages = true; }
  QuietView(const QuietView&) = delete;
  QuietView& operator=(const QuietView&) = delete;
};

// The leading number of an item's text: blanks skipped, a sign, digits up
// to the first other character; no digits give 0.
long LeadingNumber(const std::string& text) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos) return 0;
  bool negative = false;
  // The test reads the sign and the increment steps past it, so "-12" starts its digits at the 1.
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping after each digit keeps the next multiplication far inside long long, however long
    // the text: "99999999999" ends at 2147483648.
    if (value > 0x80000000LL) value = 0x80000000LL;  // beyond any item number
  }
  return static_cast<long>(negative ? -value : value);
}

// Just the name varies between items; the other three fields go out with the same values whatever
// the row shows.
Nim::DSInfo InfoOf(const std::string& dsmName) {
  Nim::DSInfo info;
  info.dsmName = dsmName.c_str();
  info.state = Nim::null;
  info.attached = false;
  info.autorun = false;
  return info;
}

}  // namespace

CMacroRunner::CMacroRunner(MacroView* view, UserPrompt* prompt) : view_(view), prompt_(prompt) { LoadImages(); }

// entries_ is left out because its pointers belong to the tree filled by the other runner, so
// FillTree must run after an assignment. The pictures are left out too, as the constructor loads
// the same set.
CMacroRunner& CMacroRunner::operator=(const CMacroRunner& other) {
  if (this == &other) return *this;
  profile_ = other.profile_;
  dialog_ = other.dialog_;
  view_ = other.view_;
  prompt_ = other.prompt_;
  syncCallBound = other.syncCallBound;
  return *this;
}

void CMacroRunner::SetDialog(CMacroRunnerDlg* dialog) {
  // A null dialog is ignored and the earlier one stays.
  if (dialog) dialog_ = dialog;
}

void CMacroRunner::LoadImages() {
  images_.clear();
  // The kImage constants index this list by position, so the order here must match them.
  for (int id : {149, 147, 148, 146, 160, 161, 163, 162}) images_.push_back(MacroIcon(id));
}

std::string CMacroRunner::FormatItemText(const ActionItem& item) {
  // RunItem reads the number back from the text before the first colon, so the number must stay in
  // front; later colons do no harm.
  return std::to_string(item.idNumber) + ": " + GetActionName(item.actionCode) + " " + item.deviceClass + ": " +
         item.deviceName;
}

std::vector<ActionItem> CMacroRunner::SortedItems(const std::vector<ActionItem>& items) {
  std::vector<ActionItem> sorted = items;
  // Items with equal numbers keep their stored order, and sorting a copy leaves the profile's own
  // order alone.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ActionItem& a, const ActionItem& b) { return a.idNumber < b.idNumber; });
  return sorted;
}

void CMacroRunner::FillTree() {
  if (!dialog_) return;
  QTreeWidget* tree = dialog_->tree();
  tree->clear();
  // Clearing the tree deletes its items, so the old pointers must go with them.
  entries_.clear();
  auto* root = new QTreeWidgetItem(tree, QStringList(QString::fromStdString(profile_.name)));
  root->setIcon(0, images_[kImageMacro]);
  root->setData(0, kImageRole, kImageMacro);
  entries_[0] = root;
  for (const ActionItem& item : SortedItems(profile_.items)) {
    auto* entry = new QTreeWidgetItem(root, QStringList(QString::fromStdString(FormatItemText(item))));
    entry->setIcon(0, images_[kImageNotRun]);
    entry->setData(0, kImageRole, kImageNotRun);
    // emplace keeps an existing key. Of two items numbered 4 both get a row, but the results of
    // both show on the first; an item numbered 0 shares the root's key.
    entries_.emplace(item.idNumber, entry);
    SelectEntry(entry);
  }
  root->setExpanded(true);
  SelectEntry(root);
}

QTreeWidgetItem* CMacroRunner::Entry(long idNumber) const {
  auto it = entries_.find(idNumber);
  return it == entries_.end() ? nullptr : it->second;
}

void CMacroRunner::SelectEntry(QTreeWidgetItem* entry) {
  if (dialog_ && entry) dialog_->tree()->setCurrentItem(entry);
}

void CMacroRunner::SetItemImage(long idNumber, int status) {
  QTreeWidgetItem* entry = Entry(idNumber);
  if (!entry) return;
  // 0 means succeeded and 1 failed; other values give the not-run picture.
  const int image = status == 0 ? kImageSucceeded : status == 1 ? kImageFailed : kImageNotRun;
  entry->setIcon(0, images_[image]);
  entry->setData(0, kImageRole, image);
}

bool CMacroRunner::RunProfile() {
  if (!view_ || !dialog_) return false;
  SelectEntry(Entry(0));
  QuietView quiet;
  for (ActionItem& item : SortedItems(profile_.items)) {
    SelectEntry(Entry(item.idNumber));
    // False means a critical item failed. If item 2 of 3 fails and is not critical, item 3 still
    // runs and the result is true; if it is critical, item 3 is not run and keeps the picture it
    // had.
    if (!Dispatch(item)) {
      if (prompt_) prompt_->Show(kCriticalFailure, kAppTitle, PromptButtons::kOk, PromptIcon::kWarning);
      return false;
    }
  }
  return true;
}

bool CMacroRunner::RunItem(const std::string& itemText) {
  QuietView quiet;
  const size_t colon = itemText.find(':');
  if (colon == std::string::npos) return false;
  // A number no item carries (the root of a macro whose name holds a colon)
  // runs nothing and fails.
  std::optional<ActionItem> item = profile_.FindItem(LeadingNumber(itemText.substr(0, colon)));
  if (!item || !view_) return false;
  // A single item that failed reports failure, critical or not.
  item_failed_ = false;
  // Dispatch returns true for a non-critical failure, so the flag is needed as well. It is cleared
  // just before, because OnItemFailure sets it and nothing else here resets it.
  return Dispatch(*item) && !item_failed_;
}

bool CMacroRunner::OnItemFailure(ActionItem& item) {
  item_failed_ = true;
  SetItemImage(item.idNumber, 1);
  return !item.critical;
}

bool CMacroRunner::Finish(ActionItem& item, bool succeeded) {
  if (!succeeded) return OnItemFailure(item);
  SetItemImage(item.idNumber, 0);
  return true;
}

bool CMacroRunner::SelectRow(MacroPage page, const std::string& name) {
  const std::vector<std::string> names = view_->RowNames(page);
  std::vector<int> rows;
  for (size_t r = 0; r < names.size(); ++r) {
    if (names[r] == name) rows.push_back(static_cast<int>(r));
  }
  // Every row of that name is passed on, and an empty list too when none matches. The caller must
  // have checked view_.
  view_->SelectRows(page, rows);
  return !rows.empty();
}

std::string CMacroRunner::StateOf(MacroPage page, const std::string& name) {
  const std::vector<std::string> names = view_->RowNames(page);
  for (size_t r = 0; r < names.size(); ++r) {
    if (names[r] == name) return view_->StatusText(page, static_cast<int>(r));
  }
  // With no such row the state is empty text.
  return std::string();
}

bool CMacroRunner::SelectSERow(const std::string& name) { return view_ && SelectRow(MacroPage::kSE, name); }
bool CMacroRunner::SelectDSMRow(const std::string& name) { return view_ && SelectRow(MacroPage::kDSM, name); }
std::string CMacroRunner::GetDSMState(const std::string& name) { return view_ ? StateOf(MacroPage::kDSM, name) : ""; }
std::string CMacroRunner::GetSEState(const std::string& name) { return view_ ? StateOf(MacroPage::kSE, name) : ""; }

// Selects the row, invokes the command on the selection, then reads the row's status again. An
// accepted command is not enough: an Attach whose row still reads "Detached" fails, while "Ready"
// succeeds.
bool CMacroRunner::PageAction(ActionItem& item, MacroPage page, MacroCommand command,
                              const std::vector<std::string>& success) {
  if (!view_) return Finish(item, false);
  bool succeeded = false;
  try {
    if (SelectRow(page, item.deviceName)) {
      std::string failure;
      if (view_->Invoke(command, &failure)) {
        const std::string state = StateOf(page, item.deviceName);
        succeeded = std::find(success.begin(), success.end(), state) != success.end();
      } else if (prompt_ && !failure.empty()) {
        prompt_->Show(failure, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
      }
    }
  } catch (...) {
    // An exception counts as this item's failure, so a non-critical item does not end the run.
    succeeded = false;
  }
  return Finish(item, succeeded);
}

bool CMacroRunner::Activate(ActionItem& item) {
  // The row reads what the service reports after the Activate: a DSM that
  // already ran goes on running.
  if (item.deviceClass == "DSM")
    return PageAction(item, MacroPage::kDSM, MacroCommand::kActivateDSM, {"Detached", "Ready", "Running"});
  // Any class other than "DSM" is treated as an SE; Shutdown does the same.
  return PageAction(item, MacroPage::kSE, MacroCommand::kActivateSE, {kSEActive});
}

bool CMacroRunner::Attach(ActionItem& item) {
  // A DSM attached again while it ran goes on running.
  return PageAction(item, MacroPage::kDSM, MacroCommand::kAttachDSM, {"Ready", "Running"});
}

bool CMacroRunner::Run(ActionItem& item) {
  return PageAction(item, MacroPage::kDSM, MacroCommand::kRunDSM, {"Running"});
}

bool CMacroRunner::Shutdown(ActionItem& item) {
  if (item.deviceClass == "DSM")
    return PageAction(item, MacroPage::kDSM, MacroCommand::kShutdownDSM, {"Offline"});
  return PageAction(item, MacroPage::kSE, MacroCommand::kShutdownSE, {kSEOffline});
}

bool CMacroRunner::Sync(ActionItem& item) {
  bool succeeded = false;
  try {
    Nim::DeviceMgr_ptr checked = view_ ? view_->CheckedDeviceMgr(MacroCommand::kSyncDSM) : Nim::DeviceMgr::_nil();
    if (!CORBA::is_nil(checked)) {
      // The lambda may outlive this method, so it captures its own reference and copies of the
      // rest, including the bound, and never touches the runner.
      const Nim::DeviceMgr_var device = Nim::DeviceMgr::_duplicate(checked);
      Nim::SeqStr types;
      // A CORBA sequence does not grow when indexed, so its length is set first.
      types.length(static_cast<CORBA::ULong>(item.args.size()));
      for (size_t i = 0; i < item.args.size(); ++i) types[static_cast<CORBA::ULong>(i)] = item.args[i].c_str();
      const Nim::DSInfo info = InfoOf(item.deviceName);
      const std::chrono::milliseconds bound = syncCallBound;
      // Success is the service's own answer here, not the row's status as in PageAction.
      succeeded = RemoteCall<bool>("Synchronize " + item.deviceName, [device, types, info, bound] {
        nim::orb::ScopedCallTimeout scoped(bound);
        return static_cast<bool>(device->Synchronize(info, types, true, true));
      });
    }
  } catch (...) {
    // A failed call, and "Stop Waiting": the call goes on to its bound on
    // its own thread, which the console's end does not wait for.
    succeeded = false;
  }
  return Finish(item, succeeded);
}

bool CMacroRunner::Detach(ActionItem& item) {
  bool succeeded = false;
  try {
    Nim::DeviceMgr_ptr checked = view_ ? view_->CheckedDeviceMgr(MacroCommand::kDetachDSM) : Nim::DeviceMgr::_nil();
    if (!CORBA::is_nil(checked)) {
      const Nim::DeviceMgr_var device = Nim::DeviceMgr::_duplicate(checked);
      // The first argument counts as true by its first letter alone: "true" and "T" queue, while
      // "1", "yes" or no argument do not.
      const bool queue = !item.args.empty() && !item.args[0].empty() &&
                         (item.args[0][0] == 't' || item.args[0][0] == 'T');
      const Nim::DSInfo info = InfoOf(item.deviceName);
      succeeded = RemoteCall<bool>("Detach " + item.deviceName,
                                   [device, info, queue] { return static_cast<bool>(device->DetachDS(info, queue)); });
    }
  } catch (const CORBA::SystemException& ex) {
    // A call that failed or ran out of time is said, as the page's commands
    // say it.
    if (prompt_)
      prompt_->Show("CORBA::SystemException: " + GetExceptionId(ex), "Error!", PromptButtons::kOk,
                    PromptIcon::kWarning);
  } catch (...) {
    succeeded = false;
  }
  // After a system exception succeeded is still false, because the throw came before the
  // assignment.
  return Finish(item, succeeded);
}

bool CMacroRunner::Dispatch(ActionItem& item) {
  // The range test relies on the codes from kActivate to kDetach being consecutive, with no
  // unsupported action between them.
  if (item.actionCode >= nim::admin::kActivate && item.actionCode <= nim::admin::kDetach)
    return CActionRunner::Dispatch(item);
  // The console has no command for Init, Pause or Resume: such an item is
  // not run, and says so rather than count as done.
  if (prompt_)
    prompt_->Show(FormatItemText(item) + ": " + kNotRunHere, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
  // An item refused here is marked failed like any other, so it stops the run only when critical.
  return OnItemFailure(item);
}

}  // namespace nim::varnel
