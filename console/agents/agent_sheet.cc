/*
 * Carries one agent record through the pages of the property sheet and replaces the agent's
 * triggers when the sheet is confirmed. The model edits the caller's record in place, so a later
 * page works on what an earlier one stored. Host, root and nodes are copied aside when the
 * configuration page opens, because they describe the set to delete; for an existing agent
 * OpenConfigPage must therefore run before SaveAgent. Deletion and creation are separate commits
 * on separate connections, which is why a failed creation needs the old values again.
 */
#include "agent_sheet.h"

#include "agent_list.h"
#include "settings.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {

EditTriggerValues EditTriggerFields(const CAgentInfo& info) {
  EditTriggerValues values;
  values.host = info.AgtHost;
  values.root = info.Root;
  // Port "31500,31510" gives the field "31500".
  const size_t comma = info.Port.find(',');
  values.port = comma == std::string::npos ? std::string() : info.Port.substr(0, comma);
  values.nodes = info.Nodes;
  return values;
}

void ApplyEditTrigger(const EditTriggerValues& values, CAgentInfo& info) {
  info.AgtHost = values.host;
  info.Root = values.root;
  info.Nodes = values.nodes;
  // A port "31500" is stored as "31500,31510", the form EditTriggerFields takes apart again.
  info.Port = values.port + "," + std::to_string(DecimalOrZero(values.port) + 10);
}

std::vector<std::string> NodeRows(const std::string& nodes) {
  std::vector<std::string> rows;
  if (nodes.empty()) return rows;
  // "a,b," gives the rows "a", "b" and an empty one: after the last comma start equals the length,
  // where substr still answers an empty text.
  size_t start = 0;
  for (size_t comma = nodes.find(','); comma != std::string::npos; comma = nodes.find(',', start)) {
    rows.push_back(nodes.substr(start, comma - start));
    start = comma + 1;
  }
  rows.push_back(nodes.substr(start));
  return rows;
}

// The record is held by reference, so it must outlive the model.
AgentSheetModel::AgentSheetModel(AgentSheetPorts ports, CAgentInfo& record, std::string title)
    : ports_(std::move(ports)), record_(record), title_(std::move(title)) {}

void AgentSheetModel::Warn(const std::string& text) {
  ports_.prompt->Show(text, "Warning!", PromptButtons::kOk, PromptIcon::kWarning);
}

// The copies come first because ReadKwepConfig may put the file's root into the record, while the
// existing triggers still belong to the root it had before.
void AgentSheetModel::OpenConfigPage() {
  oldHost_ = record_.AgtHost;
  oldRoot_ = record_.Root;
  oldNodes_ = record_.Nodes;
  if (!record_.IsNew) ports_.settings->ReadKwepConfig(record_);
}

void AgentSheetModel::ChooseFolder(const std::string& folder) {
  // The folder has to be in the record before the reading, which finds kwep.config through
  // CfgFile.
  record_.CfgFile = folder;
  ports_.settings->ReadKwepConfig(record_);
}

void AgentSheetModel::ApplyStartup(const AgentStartupFields& fields) {
  record_.Root = fields.base;
  record_.LdapHost = fields.host;
  record_.Password = fields.password;
  record_.LdapPort = fields.port;
  record_.SuperUser = fields.superUser;
  modified_ = true;
}

// Name and folder are stored before the checks, so they stay in the record even when the page is
// refused.
bool AgentSheetModel::LeaveConfigPage(const std::string& name, const std::string& folder) {
  record_.Name = name;
  record_.CfgFile = folder;
  if (record_.Root.empty() || record_.LdapHost.empty() || record_.Password.empty() || record_.LdapPort.empty() ||
      record_.SuperUser.empty()) {
    Warn("You are missing one of the required LDAP login credentials. Please make sure you have selected a valid "
         "kwep.config file and edit it to make sure all LDAP login settings are present. ");
    return false;
  }
  if (record_.Name.empty() || record_.Name == kDefaultAgentName) {
    Warn("Please add a name for this ZQM Agent. It can be any name you choose except for \"ZQM Default Agent\".");
    return false;
  }
  return true;
}

void AgentSheetModel::RefreshLists() { ports_.settings->WriteKwepRoot(record_); }

void AgentSheetModel::ApplyEditTrigger(const EditTriggerValues& values) {
  // The qualification reaches the free function; unqualified, the name would find this
  // one-argument member instead.
  nim::varnel::ApplyEditTrigger(values, record_);
  RefreshLists();
  modified_ = true;
}

bool AgentSheetModel::LeaveTriggerPage() {
  if (record_.AgtHost.empty() || record_.Root.empty() || record_.Port.empty()) {
    Warn("You are missing either the Agent Host , LDAP Root or Agent ports.");
    return false;
  }
  return true;
}

void AgentSheetModel::OnOk() {
  // A failed save leaves Saved unset, so OK can be tried again, while after a success a second OK
  // does nothing.
  if (record_.Saved) return;
  if (!SaveAgent(record_)) {
    modified_ = true;
    return;
  }
  modified_ = false;
  record_.Saved = true;
  ports_.prompt->Show("Agent successfully saved.", "Operation Sucessfull", PromptButtons::kOk,
                      PromptIcon::kInformation);
}

bool AgentSheetModel::ValidateAgent(const CAgentInfo& info) {
  if (info.Root.empty() || info.LdapHost.empty() || info.Password.empty() || info.LdapPort.empty() ||
      info.Name.empty() || info.AgtHost.empty() || info.Port.empty() || info.SuperUser.empty()) {
    Warn("You are missing a required setting. Please check to make sure you have all Agent fields filled in.");
    return false;
  }
  return true;
}

bool AgentSheetModel::CreateAndCommit(const CAgentInfo& info, bool showSteps) {
  CTriggerManager manager(info, *ports_.prompt, ports_.agentPort);
  // Each step is shown and waited for before its action starts. A restore passes false, since
  // SaveAgent has closed the progress window by then.
  auto step = [&](int number) {
    if (!showSteps) return;
    ports_.progress->SetStep(number);
    ports_.clock->Pause(ports_.stepWait);
  };
  step(5);
  if (!manager.Connect()) return false;
  step(6);
  if (!manager.CreateTriggers()) {
    manager.Close();
    return false;
  }
  step(7);
  // A commit that went through made the set, even when the login after it
  // failed (that failure has its own box).
  manager.Commit();
  manager.Close();
  return manager.committed();
}

bool AgentSheetModel::SaveAgent(CAgentInfo& info) {
  if (!ValidateAgent(info)) return false;
  WaitCursorScope wait(ports_.waitCursor);
  // The old set is addressed by its former host, root and nodes, but with the login and ports the
  // record holds now.
  CAgentInfo old = info;
  old.AgtHost = oldHost_;
  old.Root = oldRoot_;
  old.Nodes = oldNodes_;
  bool oldDeleted = false;
  if (!info.IsNew) {
    CTriggerManager manager(old, *ports_.prompt, ports_.agentPort);
    if (!manager.Connect()) return false;
    if (!manager.DeleteTriggers()) {
      manager.Close();
      return false;
    }
    // Only a committed deletion took the old set away, whether or not the
    // login after the commit succeeded.
    manager.Commit();
    // Remembers whether there is a set to put back should the creation below fail; for a new agent
    // it stays false.
    oldDeleted = manager.committed();
    manager.Close();
  }
  ports_.progress->Open();
  const bool created = CreateAndCommit(info, true);
  ports_.progress->Close();
  if (created) {
    title_ = info.Name + " - Agent Properties";
    return true;
  }
  // An agent is never left without its triggers: the old set goes back.
  if (oldDeleted) {
    if (CreateAndCommit(old, false))
      Warn("The new triggers of the agent could not be saved. Its previous triggers were restored.");
    else
      Warn("The new triggers of the agent could not be saved, and its previous triggers could not be restored. "
           "Save the agent again.");
  }
  return false;
}

}  // namespace nim::varnel
