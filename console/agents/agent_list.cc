/*
 * Holds the agent list in rows_ and keeps the triggers on the agents and the stored list in step
 * with it. Add and Edit run the property sheet on a copy and take it over only when it comes back
 * Saved. Delete, Clear All and Activate Default work on the agent's triggers first and remove rows
 * only once the deletion was committed. Each change ends in SaveAgentList, which rewrites the
 * positions from 0, so Load must come first: saving a list that was never loaded would remove the
 * stored agents.
 */
#include "agent_list.h"

#include "default_trigger_set.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {

// RowRecord copies exactly these fields, so the table decides what a row remembers as well as what
// the page shows. A field without a column is lost when a record becomes a row.
const AgentListColumn kAgentListColumns[6] = {
    {"Agent Name", 80, &CAgentInfo::Name},
    {"ZQM Agent Host", 100, &CAgentInfo::AgtHost},
    {"LDAP Root", 120, &CAgentInfo::Root},
    {"LDAP Nodes Monitored", 160, &CAgentInfo::Nodes},
    {"DSM Ports", 75, &CAgentInfo::Port},
    {"Configuration File Path", 160, &CAgentInfo::CfgFile},
};

void AgentListModel::Warn(const std::string& text) {
  ports_.prompt->Show(text, "Warning!", PromptButtons::kOk, PromptIcon::kWarning);
}

// Keeps the password and the other login fields out of rows_, and leaves Saved at false, so OnEdit
// can tell from Saved whether the sheet stored anything.
CAgentInfo AgentListModel::RowRecord(const CAgentInfo& row) {
  CAgentInfo info;
  for (const AgentListColumn& column : kAgentListColumns) info.*column.field = row.*column.field;
  return info;
}

void AgentListModel::Load() {
  rows_.clear();
  const int count = ports_.settings->CountAgents();
  for (int i = 0; i < count; ++i) {
    CAgentInfo info;
    ports_.settings->Load(i, info);
    rows_.push_back(RowRecord(info));
  }
}

// Positions follow the rows: after row 1 of three is deleted, the old row 2 is written at position
// 1 and DeleteFrom(2) removes the leftover key.
bool AgentListModel::SaveAgentList() {
  const int count = static_cast<int>(rows_.size());
  for (int i = 0; i < count; ++i) {
    if (!ports_.settings->Save(i, rows_[static_cast<size_t>(i)])) {
      Warn("The agent list could not be written to the registry (agent " + std::to_string(i) +
           "). The agents after it are kept as they were.");
      return false;
    }
  }
  // Every key after the list goes, also those after a gap.
  ports_.settings->DeleteFrom(count);
  return true;
}

bool AgentListModel::EditEnabledFor(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) && rows_[static_cast<size_t>(row)].Name != kDefaultAgentName;
}

bool AgentListModel::ReadDefaultSettings(CAgentInfo& info) {
  // Without a configMgr callback a nil reference is passed on.
  Nim::ConfigMgr_ptr configMgr = ports_.configMgr ? ports_.configMgr() : Nim::ConfigMgr::_nil();
  return ReadPrimaryLdapSettings(configMgr, *ports_.prompt, info, AgentHostSource::kDorezDsm,
                                 GetIniHost(ports_.settingsPath));
}

void AgentListModel::OnAdd() {
  CAgentInfo info;
  info.IsNew = true;
  ReadDefaultSettings(info);
  // Set after the defaults are read, so it replaces any port they brought.
  info.Port = "31500,31510";
  if (ports_.openSheet) ports_.openSheet(info, "<New> - Agent Properties");
  if (!info.Saved) return;
  rows_.push_back(RowRecord(info));
  SaveAgentList();
}

void AgentListModel::OnEdit(int row) {
  if (row < 0 || row >= static_cast<int>(rows_.size())) {
    Warn("You must select an Agent.");
    return;
  }
  CAgentInfo info = RowRecord(rows_[static_cast<size_t>(row)]);
  info.IsNew = false;
  if (ports_.openSheet) ports_.openSheet(info, info.Name + " - Agent Properties");
  if (!info.Saved) return;
  rows_[static_cast<size_t>(row)] = RowRecord(info);
  SaveAgentList();
}

// Builds the login for the agent in one of two ways: a named agent's comes from the kwep.config in
// its folder, the default agent's from the primary LDAP settings. The nodes come from the row in
// both cases.
bool AgentListModel::DeleteRowTriggers(int row) {
  const CAgentInfo& shown = rows_[static_cast<size_t>(row)];
  CAgentInfo info;
  if (shown.Name != kDefaultAgentName) {
    info.CfgFile = shown.CfgFile;
    info.AgtHost = shown.AgtHost;
    info.Nodes = shown.Nodes;
    if (!ports_.settings->ReadKwepConfig(info)) return false;
  } else {
    ReadDefaultSettings(info);
    info.Nodes = shown.Nodes;
  }
  CTriggerManager manager(info, *ports_.prompt, ports_.agentPort);
  if (!manager.Connect()) return false;
  if (!manager.DeleteTriggers()) {
    manager.Close();
    return false;
  }
  // The triggers are gone once the commit went through, also when the
  // login after it failed: the row goes with them.
  manager.Commit();
  manager.Close();
  return manager.committed();
}

void AgentListModel::OnDelete(int row) {
  if (row < 0 || row >= static_cast<int>(rows_.size())) {
    Warn("You first select an Agent to delete.");
    return;
  }
  WaitCursorScope wait(ports_.waitCursor);
  if (!DeleteRowTriggers(row)) return;
  rows_.erase(rows_.begin() + row);
  SaveAgentList();
}

// An existing default row is removed, triggers first, before the new set is created. If creating
// it then fails, the list stays without a default row, which matches the triggers already deleted.
void AgentListModel::OnActivateDefault() {
  CAgentInfo record = DefaultAgentRecord();
  for (size_t row = 0; row < rows_.size(); ++row) {
    if (rows_[row].Name != kDefaultAgentName) continue;
    if (ports_.prompt->Show("You already have the Default triggers set. Do you want to overwrite them?", "Confirm!",
                            PromptButtons::kYesNo, PromptIcon::kQuestion) != PromptAnswer::kYes)
      return;
    {
      WaitCursorScope wait(ports_.waitCursor);
      if (!DeleteRowTriggers(static_cast<int>(row))) return;
    }
    rows_.erase(rows_.begin() + static_cast<long>(row));
    SaveAgentList();
    record.IsNew = false;
    // Leaves the loop after the erase, which shifted the rows behind it.
    break;
  }
  DefaultTriggerSetPorts ports{*ports_.prompt, *ports_.clock, *ports_.progress, ports_.agentPort, ports_.stepWait};
  Nim::ConfigMgr_ptr configMgr = ports_.configMgr ? ports_.configMgr() : Nim::ConfigMgr::_nil();
  if (!RunDefaultTriggerSet(configMgr, ports, record, AgentHostSource::kDorezDsm, GetIniHost(ports_.settingsPath)))
    return;
  ports_.prompt->Show("Default Triggers succesfully created.", "Operation Sucessfull", PromptButtons::kOk,
                      PromptIcon::kInformation);
  CAgentInfo row;
  row.Name = kDefaultAgentName;
  row.AgtHost = record.AgtHost;
  row.Root = record.Root;
  row.Nodes = record.Nodes;
  // Adds the rename port to the one in the record: "31500" becomes "31500,31510", the two-port
  // form CAgentInfo describes.
  row.Port = record.Port + ",31510";
  row.CfgFile = ports_.programsFolder;
  rows_.push_back(row);
  SaveAgentList();
}

void AgentListModel::OnClearAll() {
  if (ports_.prompt->Show("Remove every trigger of the agent and the whole agent list?", "Warning!",
                          PromptButtons::kYesNo, PromptIcon::kWarning) != PromptAnswer::kYes)
    return;
  CAgentInfo info;
  ReadDefaultSettings(info);
  CTriggerManager manager(info, *ports_.prompt, ports_.agentPort);
  if (!manager.Connect()) return;
  // committed() counts even when Commit returned false, for the reason given in DeleteRowTriggers.
  // If the deletion fails, Commit is not tried and the list stays.
  const bool cleared = manager.DeleteAllTriggers() && (manager.Commit() || manager.committed());
  manager.Close();
  if (!cleared) return;
  rows_.clear();
  SaveAgentList();
}

}  // namespace nim::varnel
