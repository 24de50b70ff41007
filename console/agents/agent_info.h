#pragma once
// One trigger agent's settings, passed by value between the agent pages and
// dialogs.

#include <cstdint>
#include <string>

namespace nim::varnel {

class CAgentInfo {
 public:
  virtual ~CAgentInfo() = default;

  std::string Name;
  std::string Root;     // the LDAP root DN the watched nodes lie under
  std::string AgtHost;  // where the trigger agent runs; the actions point there
  // The DSM ports, "31500,31510": the first for add, modify and delete
  // messages, the second (10 above) for renames.
  std::string Port;
  std::string CfgFile;  // the folder of the agent's kwep.config
  bool IsNew = false;
  std::string Password;  // plain; never written to the registry
  std::string SuperUser;
  std::string LdapHost;
  std::string LdapPort;
  int32_t TriggerType = 1;  // 1 active (fires before), 0 passive (after)
  bool Saved = false;
  // Watched nodes relative to Root, comma-separated.
  std::string Nodes;
};

}  // namespace nim::varnel
