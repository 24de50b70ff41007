#pragma once
// The DSM page's definition commands, without widgets: Define, Modify and
// Remove DSM change the definitions the configuration manager holds, and
// RegisterDSM and UnRegisterDSM ask the administration service to register
// or unregister a DSM's host with the activator (the DSM wizard uses those
// two as well).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admin_interfaces.h"
#include "client_view_model.h"
#include "ports.h"
#include "rights.h"

namespace nim::varnel {

// Asks the administration service (the manager `configMgr` gives) to
// register the DSM's host with the activator, or to unregister it. A refusal
// shows "Failed to register DSM!" (or "...unregister..."), a system
// exception "Remote DSM registration failed." with its repository id, both
// titled "Error"; any other failure carries no text worth a box. The
// definition stays either way.
void AskDSMRegistration(const std::function<Nim::ConfigMgr_ptr()>& configMgr, const Nim::DSInfo& info,
                        bool registering, UserPrompt& prompt);

// The values of the DSM definition dialog.
struct DSMDefinition {
  std::string name;
  std::string type;
  std::string server;
  std::string host;
  std::string marker;
  std::string configuration;
  std::string comment;
  bool registerWithImr = true;
};

class DSMDefinitionView {
 public:
  virtual ~DSMDefinitionView() = default;
  // The texts of the first selected row of the DSM list (name, type,
  // configuration, comment, status); empty when no row is selected.
  virtual std::vector<std::string> FirstSelectedDSM() = 0;
  // Reloads the DSM cache from the service and rebuilds the list.
  virtual void RefreshDSMs() = 0;
  // Rebuilds the list from the cache, keeping the selection.
  virtual void FillDSMList() = 0;
  virtual void WaitCursor(bool on) = 0;
  // The definition dialog, modal; `modify` keeps the name fixed and hides
  // "Register with IMR". True on OK with `values` as the operator left them.
  virtual bool RunDSMDefinition(bool modify, const std::vector<std::string>& configurations,
                                DSMDefinition* values) = 0;
};

class DSMDefinitionCommands {
 public:
  DSMDefinitionCommands(ClientViewModel& model, DSMDefinitionView& view, UserPrompt& prompt);

  // The commands 1018, 1007 and 1006. Define refuses a name the service
  // defines already (asked at the OK), and one it cannot check.
  void OnDefineDSM();
  void OnModifyDSM();
  void OnRemoveDSM();

  // Each reports its own failure; neither changes the definition.
  void RegisterDSM(const Nim::DSInfo& info);
  void UnRegisterDSM(const Nim::DSInfo& info);

  // The DSInfo that Define and Modify send for the dialog's values.
  static Nim::DSInfo DefinitionInfo(const DSMDefinition& values, bool modify);

  // The rights each command checks before it acts; null (the default)
  // checks none.
  void SetRights(const CSecurityRights* rights) { rights_ = rights; }

 private:
  // Define's and Modify's OK: true when the service took the definition.
  bool Define(const Nim::DSInfo& info, const char* rejected);
  void AskRegistration(bool unregister, const Nim::DSInfo& info);
  // Whether the service holds a DSM definition of `name`; empty (and
  // `failure` set) when it could not be asked.
  std::optional<bool> DefinedAtService(const std::string& name, std::string* failure);

  ClientViewModel& model_;
  DSMDefinitionView& view_;
  UserPrompt& prompt_;
  const CSecurityRights* rights_ = nullptr;
};

}  // namespace nim::varnel
