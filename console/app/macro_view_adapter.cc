#include "macro_view_adapter.h"

#include "client_view.h"
#include "dsm_command_handlers.h"
#include "report_list.h"

namespace nim::varnel {
namespace {

ReportList* ListOf(CGWClientView* view, MacroPage page) {
  return page == MacroPage::kSE ? view->seList() : view->dsmList();
}

}  // namespace

CViewMacroAdapter::CViewMacroAdapter(CGWClientView* view, CDSMCommandHandlers* dsmHandlers)
    : view_(view), dsm_(dsmHandlers) {}

std::vector<std::string> CViewMacroAdapter::RowNames(MacroPage page) {
  ReportList* list = ListOf(view_, page);
  std::vector<std::string> names;
  for (int row = 0; row < list->RowCount(); ++row) names.push_back(list->Text(row, 0));
  return names;
}

std::string CViewMacroAdapter::StatusText(MacroPage page, int row) {
  ReportList* list = ListOf(view_, page);
  // The status is each list's last column.
  return list->Text(row, list->items()->columnCount() - 1);
}

void CViewMacroAdapter::SelectRows(MacroPage page, const std::vector<int>& rows) {
  ListOf(view_, page)->SelectRows(rows);
}

bool CViewMacroAdapter::Invoke(MacroCommand command, std::string* failure) {
  DSMCommands& dsm = dsm_->commands();
  switch (command) {
    // A command that did not run (a refused right, no row) fails the item
    // whatever the list shows; one that ran leaves it to the state the list
    // shows after it: a Shutdown of a DSM already Offline has nothing to do
    // and is done, a failed Activate shows Offline, a call given up Unknown.
    case MacroCommand::kActivateDSM: dsm.OnActivateDSM(); return dsm.lastCommandRan();
    case MacroCommand::kAttachDSM: dsm.OnAttachDSM(); return dsm.lastCommandRan();
    case MacroCommand::kRunDSM: dsm.OnRunDSM(); return dsm.lastCommandRan();
    case MacroCommand::kShutdownDSM: dsm.OnShutdownDSM(); return dsm.lastCommandRan();
    case MacroCommand::kActivateSE:
    case MacroCommand::kShutdownSE: {
      const std::function<bool()>& handler = command == MacroCommand::kActivateSE ? activateSE : shutdownSE;
      if (!handler) {
        if (failure) *failure = kNoEngineCommands;
        return false;
      }
      return handler();
    }
    case MacroCommand::kSyncDSM:
    case MacroCommand::kDetachDSM:
      // The runner makes these calls itself, on CheckedDeviceMgr.
      if (failure) *failure = "Synchronize and Detach are not page commands: the item was not run.";
      return false;
  }
  return false;
}

Nim::DeviceMgr_ptr CViewMacroAdapter::CheckedDeviceMgr(MacroCommand command) {
  const char* right = command == MacroCommand::kSyncDSM     ? DSMCommands::kSyncRight
                      : command == MacroCommand::kDetachDSM ? DSMCommands::kDetachRight
                                                            : nullptr;
  if (!right || !dsm_->commands().CheckCommandRight(right)) return Nim::DeviceMgr::_nil();
  return view_->model().DeviceMgr();
}

}  // namespace nim::varnel
