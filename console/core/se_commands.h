#pragma once
// The sync-engine page's commands, without widgets: Activate, Shutdown and
// Re-Initialize drive the engine selected in the view's list through the
// device manager; Define, Modify and Remove change its definition through the
// configuration manager. The view records which engine it takes as the
// active one (ClientViewModel::activeSERow/activeSEName); only a successful
// Activate or Shutdown changes that record. The macro runner calls
// OnActivateSE and OnShutdownSE after selecting the engine's row, and reads
// the row's status ("Active", "Offline") back.

#include <optional>
#include <string>
#include <vector>

#include "admin_interfaces.h"
#include "client_view_model.h"
#include "ports.h"
#include "rights.h"

namespace nim::varnel {

// The values of the sync-engine definition dialog.
struct SEDefinition {
  std::string name;
  std::string host;
  std::string marker;
  std::string server;
  std::string configuration;
};

// What the commands need of the main view.
class SECommandView {
 public:
  virtual ~SECommandView() = default;
  // The selected row of the SE list, -1 for none.
  virtual int SelectedSERow() = 0;
  // A cell of the SE list.
  virtual std::string SEText(int row, int column) = 0;
  // Shows the model's status of the row in the list.
  virtual void ShowSEStatus(int row) = 0;
  virtual void LoadSEList() = 0;
  virtual void WaitCursor(bool on) = 0;
  // The definition dialog, modal: `modify` keeps the name fixed. True on OK
  // with `values` as the operator left them.
  virtual bool RunSEDefinition(bool modify, const std::vector<std::string>& configurations,
                               SEDefinition* values) = 0;
  // This computer's name, as Define presets the host.
  virtual std::string ComputerName() = 0;
};

class SECommands {
  public:
  static constexpr std::size_t kTextLimit = 255;
  static constexpr const char* kServer = "ZURA";

  SECommands(ClientViewModel& model, SECommandView& view, UserPrompt& prompt);

  // Starts and initialises the engine; false (after its box for an
  // exception) when any step fails, the initialisation included.
  bool StartSE(const Nim::SEInfo& engine);
  // Stops the engine of the name; false after a quiet box on an exception.
  bool StopSE(const std::string& name);

  // The commands 1001, 1002, 1003, 1004, 1031 and 1005.
  void OnActivateSE();
  void OnShutdownSE();
  // Whether the last Activate or Shutdown ran and succeeded: false after a
  // refused right, no selection, a No to the question or a failed call.
  bool lastCommandSucceeded() const { return succeeded_; }
  // Whether the last Activate or Shutdown ran: its right allowed (a macro
  // item then goes by the state the list shows).
  bool lastCommandRan() const { return ran_; }
  void OnReinitializeSE();
  void OnDefineSE();
  void OnModifySE();
  void OnRemoveSE();

  // The SEInfo the commands send for a row: name, host and configuration
  // from columns 0 to 2, marker "*", server "ZURA".
  Nim::SEInfo RowEngine(int row);

  // The rights each command checks before it acts; null (the default)
  // checks none.
  void SetRights(const CSecurityRights* rights) { rights_ = rights; }

 private:
  // The selected row, or -1 after the box that asks for one.
  int SelectionOrAsk();
  // False, after the box that says the list is not loaded, while the
  // engines' list is not what the service holds (a load failed or was
  // given up): whether a row is the active engine is then not known.
  bool ListLoadedOrSay();
  std::string Text(int row, int column);
  // Define and Modify after the dialog's OK.
  void SendDefinition(const SEDefinition& values);
  // Whether the service holds an engine definition of `name`; empty (and
  // `failure` set) when it could not be asked.
  std::optional<bool> DefinedAtService(const std::string& name, std::string* failure);
  int Quiet(const std::string& text, const std::string& caption, PromptIcon icon = PromptIcon::kWarning);

  // True, once said, when the failure in flight is the operator's Stop
  // Waiting: no box then says the command failed.
  bool StoppedWaiting(const std::exception_ptr& failure);

  bool succeeded_ = false;
  bool ran_ = false;
  bool stoppedWaiting_ = false;
  ClientViewModel& model_;
  SECommandView& view_;
  UserPrompt& prompt_;
  const CSecurityRights* rights_ = nullptr;
};

}  // namespace nim::varnel
