/*
 * Joins the sync-engine commands to the main view's widgets. The constructor registers one closure
 * per command number; the view's command then runs a method of SECommands, which works on the
 * view's model and comes back here for the selected row, cell texts, status updates and the
 * definition dialog. The list and the model's rows are matched by index alone, so both must keep
 * the same order.
 */
#include "se_command_handlers.h"

#include <QPointer>
#include <QStandardItemModel>
#include <QSysInfo>

#include "client_view.h"
#include "definition_dlgs.h"
#include "gui_thread_prompt.h"
#include "report_list.h"

namespace nim::varnel {

CSECommandHandlers::CSECommandHandlers(CGWClientView* view, DSMCommandPorts ports)
    : QObject(view), view_(view), ports_(std::move(ports)) {
  // Reads ports_, as the parameter has been moved from; its prompt must not be null. commands_
  // holds on to prompt_, which is declared before it and so outlives it.
  prompt_ = std::make_unique<ArrowCursorPrompt>(*ports_.prompt);
  commands_ = std::make_unique<SECommands>(view_->model(), *this, *prompt_);
  commands_->SetRights(&view_->rights());
  // The closures stay with the view, so they hold a guarded pointer and do nothing once this
  // object is gone.
  const QPointer<CSECommandHandlers> self(this);
  const std::pair<int, void (SECommands::*)()> handlers[] = {
      {kActivate, &SECommands::OnActivateSE}, {kShutdown, &SECommands::OnShutdownSE},
      {kReinitialize, &SECommands::OnReinitializeSE}, {kDefine, &SECommands::OnDefineSE},
      {kRemove, &SECommands::OnRemoveSE},     {kModify, &SECommands::OnModifySE},
  };
  for (const auto& [command, handler] : handlers) {
    view_->SetCommandHandler(command, [self, handler = handler] {
      if (self) (self->commands().*handler)();
    });
  }
}

CSECommandHandlers::~CSECommandHandlers() = default;

// Matches the exact text of column 0, case included; with no match the selection stays as it was.
bool CSECommandHandlers::SelectSE(const std::string& engineName) {
  ReportList* list = view_->seList();
  for (int row = 0; row < list->RowCount(); ++row) {
    if (list->Text(row, 0) == engineName) {
      list->SelectRows({row});
      return true;
    }
  }
  return false;
}

int CSECommandHandlers::SelectedSERow() {
  const std::vector<int> rows = view_->seList()->SelectedRows();
  return rows.empty() ? -1 : rows.front();
}

std::string CSECommandHandlers::SEText(int row, int column) { return view_->seList()->Text(row, column); }

void CSECommandHandlers::ShowSEStatus(int row) {
  const std::vector<SERow> rows = view_->model().SERows();
  ReportList* list = view_->seList();
  // Either side may be shorter, for instance after a failed load, so the row is checked against
  // both.
  if (row < 0 || row >= static_cast<int>(rows.size()) || row >= list->RowCount()) return;
  if (QStandardItem* status = list->items()->item(row, 3)) status->setText(QString::fromStdString(rows[row].status));
  view_->SetRowImage(rows[row].image, list, row);
}

void CSECommandHandlers::LoadSEList() { view_->LoadSEList(); }

void CSECommandHandlers::WaitCursor(bool on) {
  if (ports_.waitCursor) ports_.waitCursor(on);
}

bool CSECommandHandlers::RunSEDefinition(bool modify, const std::vector<std::string>& configurations,
                                         SEDefinition* values) {
  CSEDefinitionDlg dialog(*prompt_);
  dialog.SetModify(modify);
  for (const std::string& name : configurations) dialog.AddConfiguration(name);
  dialog.SetValues(*values);
  // Anything but Accepted leaves the caller's values untouched.
  if (RunModalDialog(dialog, ports_.runDialog) != QDialog::Accepted) return false;
  *values = dialog.Values();
  return true;
}

std::string CSECommandHandlers::ComputerName() { return QSysInfo::machineHostName().toStdString(); }

}  // namespace nim::varnel
