#pragma once
// The list of administered trigger agents in the registry, one key per
// agent by its position, and the console's reading and rewriting of each
// agent's kwep.config, with the messages the operator sees.

#include <string>

#include "agent_info.h"
#include "kwep_config.h"
#include "ports.h"
#include "registry/registry.h"

namespace nim::varnel {

constexpr const char* kAgentListKey = "SOFTWARE\\Vellmar\\Vellmar Nimbrel\\Agent";
constexpr const char* kAgentKeyClass = "Corvane Technologies";
// The most bytes a value of an agent key may take when read, NUL included.
constexpr size_t kAgentValueBytes = 5000;

// "SOFTWARE\...\Agent\Agt<n>".
std::string AgentKeyPath(int position);

class CAgentSettings {
 public:
  // `templateFolder` holds the template kwep.config (the programs folder in
  // the console).
  CAgentSettings(registry::Registry& registry, UserPrompt& prompt, std::string templateFolder,
                 KwepFiles& files = DefaultKwepFiles());

  // Writes the six values of the agent at position n; false when the key or
  // a value could not be written.
  bool Save(int n, const CAgentInfo& info);
  // Reads the six values; a value missing, not a string or larger than
  // 5000 bytes leaves its field as it was.
  void Load(int n, CAgentInfo& info);
  // Positions 0, 1, ... up to the first missing key.
  int CountAgents();
  // Deletes the agent keys from position 0 up to the first that cannot be.
  void Delete();
  // Deletes every agent key of position n or later, those after a gap too.
  void DeleteFrom(int n);

  // Superuser, password, LDAP host and port and root from kwep.config in
  // CfgFile. A missing file is replaced by the template and the reading
  // fails; so does a line without its tabs. An empty CfgFile reads nothing.
  bool ReadKwepConfig(CAgentInfo& info);
  // Copies the template into the folder, replacing a kwep.config there.
  bool CreateKwepConfig(const std::string& folder);
  // Replaces the root lines of kwep.config in CfgFile by one for Root.
  bool WriteKwepRoot(const CAgentInfo& info);

 private:
  void Warn(const std::string& text);

  registry::Registry& registry_;
  UserPrompt& prompt_;
  std::string templateFolder_;
  KwepFiles& files_;
};

// The start-up parameters: every setting of the folder's kwep.config, the
// SSL ports defaulted when it names none. False, after a message, when the
// file is missing or a line cannot be read; an empty folder reads nothing.
bool LoadKwepConfig(UserPrompt& prompt, const std::string& folder, KwepSettings* settings,
                    KwepFiles& files = DefaultKwepFiles());
// Refuses what the file cannot hold, then rewrites kwep.config in the
// folder through kwepNew.config. False, after a message, when anything was
// refused or failed; the old file then stays as it was.
bool RewriteKwepConfig(UserPrompt& prompt, const std::string& folder, const KwepSettings& settings,
                       KwepFiles& files = DefaultKwepFiles());

}  // namespace nim::varnel
