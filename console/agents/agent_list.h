#pragma once
// The logic of the agent list page ("ZQM Agent"), without widgets: the
// administered trigger agents from the registry, one row each, and Add,
// Edit, Delete, Activate Default and Clear All, each creating or deleting
// the agent's triggers before the list is stored again.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "admin_interfaces.h"
#include "agent_info.h"
#include "agent_settings.h"
#include "ports.h"
#include "trigger_manager.h"
#include "trigger_status.h"

namespace nim::varnel {

constexpr const char* kDefaultAgentName = "ZQM Default Agent";

struct AgentListColumn {
  const char* heading;
  int width;
  std::string CAgentInfo::*field;
};
// "Agent Name", "ZQM Agent Host", "LDAP Root", "LDAP Nodes Monitored",
// "DSM Ports", "Configuration File Path".
extern const AgentListColumn kAgentListColumns[6];

struct AgentListPorts {
  UserPrompt* prompt = nullptr;
  Clock* clock = nullptr;
  TriggerProgress* progress = nullptr;
  CAgentSettings* settings = nullptr;
  std::function<Nim::ConfigMgr_ptr()> configMgr;
  // The console's settings file: the host of a DOREZ DSM defined without one.
  std::string settingsPath;
  // The folder of the console's programs: the default agent's configuration
  // folder.
  std::string programsFolder;
  std::function<void(bool)> waitCursor;
  // Opens the agent property sheet on the record with the title; the
  // record's Saved tells whether it saved the agent.
  std::function<void(CAgentInfo&, const std::string&)> openSheet;
  std::chrono::milliseconds stepWait{2000};
  int agentPort = kTriggerAgentPort;
};

class AgentListModel {
 public:
  explicit AgentListModel(AgentListPorts ports) : ports_(std::move(ports)) {}

  // Reads the agents of positions 0 up to the first missing key.
  void Load();
  // Writes every row at its position, then removes every agent key after
  // the last row; false, after a message, when a row could not be written
  // (the keys after it then stay).
  bool SaveAgentList();

  // A click on a row: false when "&Edit" is to be disabled.
  bool EditEnabledFor(int row) const;

  void OnAdd();
  void OnEdit(int row);
  void OnDelete(int row);
  void OnActivateDefault();
  void OnClearAll();

  const std::vector<CAgentInfo>& rows() const { return rows_; }

 private:
  // Deletes the row's triggers; false when the agent kept them.
  bool DeleteRowTriggers(int row);
  bool ReadDefaultSettings(CAgentInfo& info);
  void Warn(const std::string& text);
  static CAgentInfo RowRecord(const CAgentInfo& row);

  AgentListPorts ports_;
  std::vector<CAgentInfo> rows_;
};

}  // namespace nim::varnel
