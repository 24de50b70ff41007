/*
 * Connects seven commands of the main view to DSMCommands and serves as the view that DSMCommands
 * works on. A command runs a lambda registered with the view, which calls the matching DSMCommands
 * method; that object holds a reference back to this one for the selected names, list refreshes,
 * cursor changes and modal dialogs.
 */
#include "dsm_command_handlers.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>

#include "client_view.h"
#include "detach_dsm_dlg.h"
#include "gui_thread_prompt.h"
#include "operation_failed_dlg.h"
#include "report_list.h"
#include "sync_dsm_dlg.h"

namespace nim::varnel {

class CDSMCommandHandlers::ArrowPrompt : public ArrowCursorPrompt {
 public:
  using ArrowCursorPrompt::ArrowCursorPrompt;
};

CDSMCommandHandlers::CDSMCommandHandlers(CGWClientView* view, DSMCommandPorts ports)
    : QObject(view), view_(view), ports_(std::move(ports)) {
  // The prompt and the clock must exist before DSMCommands, which is handed references to them.
  // The members are declared in the same order, so DSMCommands is also destroyed before them.
  prompt_ = std::make_unique<ArrowPrompt>(*ports_.prompt);
  if (!ports_.clock) {
    sleeping_ = std::make_unique<SleepingClock>();
    ports_.clock = sleeping_.get();
  }
  commands_ = std::make_unique<DSMCommands>(view_->model(), *this, *prompt_, *ports_.clock);
  commands_->SetRights(&view_->rights());
  // The view may outlive this object; a command arriving after it is gone
  // does nothing.
  const QPointer<CDSMCommandHandlers> self(this);
  const std::pair<int, void (DSMCommands::*)()> handlers[] = {
      {kActivate, &DSMCommands::OnActivateDSM}, {kAttach, &DSMCommands::OnAttachDSM},
      {kRun, &DSMCommands::OnRunDSM},           {kSynchronize, &DSMCommands::OnSynchronizeDSM},
      {kDetach, &DSMCommands::OnDetachDSM},     {kReinitialize, &DSMCommands::OnReinitializeDSM},
      {kShutdown, &DSMCommands::OnShutdownDSM},
  };
  for (const auto& [command, handler] : handlers) {
    // The method pointer is copied into the lambda because the table is gone once the constructor
    // returns.
    view_->SetCommandHandler(command, [self, handler = handler] {
      if (self) (self->commands().*handler)();
    });
  }
}

CDSMCommandHandlers::~CDSMCommandHandlers() = default;

COperationFailedDlg& CDSMCommandHandlers::failedDialog() {
  // Made at first use and then kept, so later failures show the same dialog with a new message.
  if (!failed_) failed_ = new COperationFailedDlg(view_, ports_.logFolder);
  return *failed_;
}

std::vector<std::string> CDSMCommandHandlers::SelectedDSMs() {
  std::vector<std::string> names;
  ReportList* list = view_->dsmList();
  // The names are copied out of column 0, so a list refill while the command runs does not change
  // them.
  for (int row : list->SelectedRows()) names.push_back(list->Text(row, 0));
  return names;
}

void CDSMCommandHandlers::FillDSMList() { view_->FillDSMList(); }
void CDSMCommandHandlers::OnRefresh() { view_->OnRefresh(); }

void CDSMCommandHandlers::WaitCursor(bool on) {
  if (ports_.waitCursor) ports_.waitCursor(on);
}

void CDSMCommandHandlers::KeepWindowAlive(int rounds) {
  // User input is handled here too, so another command can start inside this call.
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

int CDSMCommandHandlers::RunModal(QDialog& dialog) { return RunModalDialog(dialog, ports_.runDialog); }

void CDSMCommandHandlers::ShowOperationFailed(const std::string& message, const std::string& dsmName) {
  COperationFailedDlg& dialog = failedDialog();
  dialog.SetMessage(message, dsmName);
  RunModal(dialog);
}

bool CDSMCommandHandlers::ConfirmDetach(const std::string& dsmName, bool* queueAtRouter) {
  CDetachDSMDlg dialog(view_);
  dialog.SetLabel(dsmName);
  // The result is ignored because the answer is read from the dialog itself. After a quit request
  // RunModalDialog returns without opening it, and the answer is then the dialog's initial state.
  RunModal(dialog);
  *queueAtRouter = dialog.queueAtRouter() != 0;
  // The queue choice has been written even when this is false, so the caller must look at this
  // value first.
  return dialog.confirmed();
}

void CDSMCommandHandlers::RunSyncDialog(Nim::DeviceMgr_ptr deviceMgr, const std::string& dsmName,
                                       const std::vector<std::string>& types) {
  CSyncDSMDlg dialog(view_, deviceMgr, dsmName, *prompt_);
  dialog.SetTypes(types);
  RunModal(dialog);
}

}  // namespace nim::varnel
