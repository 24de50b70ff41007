#pragma once
// The default trigger set: the agent record made from the "PrimaryLDAP"
// DSM configuration of the administration service and a fixed list of
// watched nodes, and the sequence that creates their triggers with the
// progress window.

#include <chrono>
#include <string>
#include <vector>

#include "admin_interfaces.h"
#include "client_view_model.h"
#include "agent_info.h"
#include "ports.h"
#include "trigger_manager.h"
#include "trigger_status.h"

namespace nim::varnel {

constexpr const char* kDefaultTriggerNodes =
    "ou=Gateway Users,ou=KORVATH Servers,ou=Messaging Servers,ou=Tessaline Msg Servers";

// Where the agent host comes from: the console's settings file (the
// RIRuriz page) or the DSM "DOREZ" (the agent list page).
enum class AgentHostSource { kIniHost, kDorezDsm };

// The default record before the settings are read: port "31500", active
// triggers, new.
CAgentInfo DefaultAgentRecord();

// Root, LDAP port and host and superuser from the keys Base, Port, Server
// and User of section Connection (as the LDAP driver reads them), and the
// password from the first secured ("@") entry of a section.
void ApplyPrimaryLdapLines(const std::vector<std::string>& lines, CAgentInfo* info);

// The agent host from the defined DSMs: the host of the last one named
// "DOREZ"; a host "n/a" (what the DSM wizard writes) or empty gives
// `iniHost`; without a DOREZ DSM the host is empty.
std::string DorezHost(const Nim::DSInfoSeq& dsms, const std::string& iniHost);

// Fills Root, LdapHost, LdapPort, SuperUser, Password and AgtHost; false,
// after a message, when the service cannot be asked or a value is missing.
bool ReadPrimaryLdapSettings(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt, CAgentInfo& info,
                             AgentHostSource source, const std::string& iniHost);

struct DefaultTriggerSetPorts {
  UserPrompt& prompt;
  Clock& clock;
  TriggerProgress& progress;
  int agentPort = kTriggerAgentPort;
  std::chrono::milliseconds stepWait{2000};
};

// Reads the settings, sets the default nodes, connects, creates the
// triggers, commits and closes, with the progress window's steps 1 to 4.
bool RunDefaultTriggerSet(Nim::ConfigMgr_ptr configMgr, const DefaultTriggerSetPorts& ports, CAgentInfo& info,
                          AgentHostSource source, const std::string& iniHost);

}  // namespace nim::varnel
