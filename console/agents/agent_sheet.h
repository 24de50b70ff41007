#pragma once
// The logic of the agent property sheet, without widgets: the configuration
// page (name, folder, the LDAP login of the folder's kwep.config), the
// trigger setup page (agent host, LDAP root, DSM ports and watched nodes),
// the trigger edit dialog, and the saving of the agent's triggers: the old
// set deleted, the new set created and committed, and the old set put back
// when the new one cannot be.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent_info.h"
#include "agent_settings.h"
#include "agent_startup.h"
#include "ports.h"
#include "trigger_manager.h"
#include "trigger_status.h"

namespace nim::varnel {

struct AgentSheetPorts {
  UserPrompt* prompt = nullptr;
  Clock* clock = nullptr;
  TriggerProgress* progress = nullptr;
  CAgentSettings* settings = nullptr;
  std::function<void(bool)> waitCursor;
  // The waits between the steps of the progress window.
  std::chrono::milliseconds stepWait{5000};
  int agentPort = kTriggerAgentPort;
};

// The fields of "Edit Trigger  Properties".
struct EditTriggerValues {
  std::string root;
  std::string nodes;
  std::string host;
  std::string port;
};

// The dialog's fields for the record: the agent port is the part of Port
// before its first comma (empty without a comma).
EditTriggerValues EditTriggerFields(const CAgentInfo& info);
// OK: the record takes the fields; Port becomes the port, a comma and the
// port's leading number plus 10.
void ApplyEditTrigger(const EditTriggerValues& values, CAgentInfo& info);
// The node list's rows: every comma ends a node, and the text after the
// last comma is a row when Nodes is not empty.
std::vector<std::string> NodeRows(const std::string& nodes);

class AgentSheetModel {
 public:
  AgentSheetModel(AgentSheetPorts ports, CAgentInfo& record, std::string title);

  // The configuration page opens: the old values are taken, and the login
  // of an existing agent's folder is read.
  void OpenConfigPage();
  // The folder browser chose a folder.
  void ChooseFolder(const std::string& folder);
  // The start-up parameters dialog closed with OK.
  void ApplyStartup(const AgentStartupFields& fields);
  // Leaving the configuration page (or OK on it): false, after a message,
  // when it must stay.
  bool LeaveConfigPage(const std::string& name, const std::string& folder);

  // Rewrites the root line of the folder's kwep.config; the lists show
  // NodeRows(Nodes) and one row of AgtHost, Root and Port.
  void RefreshLists();
  void ApplyEditTrigger(const EditTriggerValues& values);
  bool LeaveTriggerPage();
  // OK on the trigger setup page: saves the agent unless it was saved.
  void OnOk();

  bool ValidateAgent(const CAgentInfo& info);
  bool SaveAgent(CAgentInfo& info);

  CAgentInfo& record() { return record_; }
  const std::string& title() const { return title_; }
  bool modified() const { return modified_; }
  void SetModified(bool modified) { modified_ = modified; }
  const std::string& oldHost() const { return oldHost_; }
  const std::string& oldRoot() const { return oldRoot_; }
  const std::string& oldNodes() const { return oldNodes_; }

 private:
  void Warn(const std::string& text);
  // Creates and commits the record's set with the progress window's steps
  // 5 to 7; false after the failing step's message.
  bool CreateAndCommit(const CAgentInfo& info, bool showSteps);

  AgentSheetPorts ports_;
  CAgentInfo& record_;
  std::string title_;
  bool modified_ = false;
  std::string oldHost_;
  std::string oldRoot_;
  std::string oldNodes_;
};

}  // namespace nim::varnel
