#pragma once
// The sync-engine page's commands plugged into the main view: the view's
// side of SECommands (the SE list, its rows' status, the definition dialog)
// and the handlers of commands 1001 to 1005 and 1031 (also the SE list's
// double click). The macro runner selects an engine's row, then calls
// OnActivateSE or OnShutdownSE and reads the row's status back.

#include <QObject>
#include <memory>
#include <string>

#include "dsm_command_handlers.h"
#include "se_commands.h"

namespace nim::varnel {

class CGWClientView;

// A child of the view: lives and dies with it.
class CSECommandHandlers : public QObject, public SECommandView {
 public:
  static constexpr int kActivate = 1001;
  static constexpr int kShutdown = 1002;
  static constexpr int kReinitialize = 1003;
  static constexpr int kDefine = 1004;
  static constexpr int kRemove = 1005;
  static constexpr int kModify = 1031;

  // Registers the six handlers with the view; `ports` as for the DSM
  // commands (the prompt, the wait cursor, the modal dialogs' runner).
  CSECommandHandlers(CGWClientView* view, DSMCommandPorts ports);
  ~CSECommandHandlers() override;

  SECommands& commands() { return *commands_; }
  // The commands, on the engine of the selected row of the SE list.
  void OnActivateSE() { commands_->OnActivateSE(); }
  void OnShutdownSE() { commands_->OnShutdownSE(); }
  void OnReinitializeSE() { commands_->OnReinitializeSE(); }
  void OnDefineSE() { commands_->OnDefineSE(); }
  void OnModifySE() { commands_->OnModifySE(); }
  void OnRemoveSE() { commands_->OnRemoveSE(); }
  // Selects the row of the engine; false when the list has none.
  bool SelectSE(const std::string& engineName);

  int SelectedSERow() override;
  std::string SEText(int row, int column) override;
  void ShowSEStatus(int row) override;
  void LoadSEList() override;
  void WaitCursor(bool on) override;
  bool RunSEDefinition(bool modify, const std::vector<std::string>& configurations,
                       SEDefinition* values) override;
  std::string ComputerName() override;

 private:
  CGWClientView* view_;
  DSMCommandPorts ports_;
  std::unique_ptr<UserPrompt> prompt_;
  std::unique_ptr<SECommands> commands_;
};

}  // namespace nim::varnel
