/*
 * Connects the define, modify and remove commands of the main view to DSMDefinitionCommands. The
 * view runs a registered lambda, which calls the command's method; that object reaches back
 * through this one for the selected row, the list refreshes and the definition dialog.
 */
#include "dsm_definition_handlers.h"

#include <QPointer>

#include "client_view.h"
#include "definition_dlgs.h"
#include "gui_thread_prompt.h"
#include "report_list.h"

namespace nim::varnel {

CDSMDefinitionHandlers::CDSMDefinitionHandlers(CGWClientView* view, DSMCommandPorts ports)
    : QObject(view), view_(view), ports_(std::move(ports)) {
  prompt_ = std::make_unique<ArrowCursorPrompt>(*ports_.prompt);
  commands_ = std::make_unique<DSMDefinitionCommands>(view_->model(), *this, *prompt_);
  commands_->SetRights(&view_->rights());
  // The view keeps the lambdas and may outlive this object; the guarded pointer then turns null
  // and the command does nothing.
  const QPointer<CDSMDefinitionHandlers> self(this);
  const std::pair<int, void (DSMDefinitionCommands::*)()> handlers[] = {
      {kDefine, &DSMDefinitionCommands::OnDefineDSM},
      {kModify, &DSMDefinitionCommands::OnModifyDSM},
      {kRemove, &DSMDefinitionCommands::OnRemoveDSM},
  };
  for (const auto& [command, handler] : handlers) {
    view_->SetCommandHandler(command, [self, handler = handler] {
      if (self) (self->commands().*handler)();
    });
  }
}

CDSMDefinitionHandlers::~CDSMDefinitionHandlers() = default;

std::vector<std::string> CDSMDefinitionHandlers::FirstSelectedDSM() {
  ReportList* list = view_->dsmList();
  const std::vector<int> rows = list->SelectedRows();
  // An empty result means that nothing is selected. With several rows selected, the first one
  // reported by the list is used.
  if (rows.empty()) return {};
  std::vector<std::string> texts;
  // Columns 0 to 4 are returned in order, so a non-empty result has five texts.
  for (int column = 0; column < 5; ++column) texts.push_back(list->Text(rows.front(), column));
  return texts;
}

void CDSMDefinitionHandlers::RefreshDSMs() { view_->RefreshDSMs(); }
void CDSMDefinitionHandlers::FillDSMList() { view_->FillDSMList(); }

void CDSMDefinitionHandlers::WaitCursor(bool on) {
  if (ports_.waitCursor) ports_.waitCursor(on);
}

bool CDSMDefinitionHandlers::RunDSMDefinition(bool modify, const std::vector<std::string>& configurations,
                                              DSMDefinition* values) {
  CDSMDefinitionDlg dialog(*prompt_);
  dialog.SetModify(modify);
  for (const std::string& name : configurations) dialog.AddConfiguration(name);
  dialog.SetValues(*values);
  // A cancelled dialog, or one not opened because of a quit request, leaves the caller's values
  // untouched.
  if (RunModalDialog(dialog, ports_.runDialog) != QDialog::Accepted) return false;
  *values = dialog.Values();
  return true;
}

}  // namespace nim::varnel
