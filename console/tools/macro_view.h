#pragma once
// What the macro runner needs of the console's main view: the rows of its
// two pages' lists, their selection, the page commands the buttons run, and
// the view's device manager for Sync and Detach, handed out only after the
// right the page's button checks.

#include <string>
#include <vector>

#include "admin_interfaces.h"

namespace nim::varnel {

enum class MacroPage { kSE, kDSM };

// The view's handlers the runner calls, one per page button; Sync and
// Detach are run by the runner itself on the device manager the view hands
// out for them (CheckedDeviceMgr).
enum class MacroCommand {
  kActivateDSM,
  kAttachDSM,
  kRunDSM,
  kShutdownDSM,
  kActivateSE,
  kShutdownSE,
  kSyncDSM,
  kDetachDSM
};

class MacroView {
 public:
  virtual ~MacroView() = default;
  // Column 0 of every row of the page's list, in row order.
  virtual std::vector<std::string> RowNames(MacroPage page) = 0;
  // The status column (the list's last) of a row.
  virtual std::string StatusText(MacroPage page, int row) = 0;
  // Selects exactly these rows of the page's list.
  virtual void SelectRows(MacroPage page, const std::vector<int>& rows) = 0;
  // Runs the view's handler of the command on the selected rows and
  // returns when it is done: true when the command ran (the state the list
  // shows then decides the item); false when it was refused (the operator
  // was told), or the view has no handler for it (the reason in `failure`).
  virtual bool Invoke(MacroCommand command, std::string* failure) = 0;
  // The view's device manager for `command` (Sync or Detach), not
  // duplicated, once the right the command's button checks allowed it; nil
  // when it did not (the operator was told). Raises a CORBA system exception
  // when the manager cannot be had.
  virtual Nim::DeviceMgr_ptr CheckedDeviceMgr(MacroCommand command) = 0;
};

}  // namespace nim::varnel
