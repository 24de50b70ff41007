/*
 * Keeps trigger agents in the registry, one numbered subkey each, and moves login data and
 * settings between kwep.config files and memory. Agents are numbered from 0 without gaps, because
 * counting probes upwards and stops at the first absent key. A record is filled in two steps: Load
 * takes the registry values, then ReadKwepConfig uses the CfgFile among them to find the file and
 * add the login. Failures of the file operations reach the user as warnings through the prompt,
 * and callers get just a bool.
 */
#include "agent_settings.h"

#include "files/file_system.h"
#include "text/ascii_case.h"

namespace nim::varnel {

namespace {

constexpr const char* kMissingFile =
    "Cannot open 'kwep.config' file. A new one will be created. You must edit it and supply the correct "
    "credentials.  Location is:\n";

// Ties a registry value name to the CAgentInfo member that holds it, so Save and Load walk one
// table and cannot disagree. SuperUser, Password, LdapHost and LdapPort are absent from the table,
// so Save does not write them; ReadKwepConfig fills them from kwep.config.
struct AgentField {
  const char* name;
  std::string CAgentInfo::*field;
};
constexpr AgentField kAgentFields[] = {
    {"Name", &CAgentInfo::Name}, {"AgtHost", &CAgentInfo::AgtHost}, {"Root", &CAgentInfo::Root},
    {"Nodes", &CAgentInfo::Nodes}, {"Port", &CAgentInfo::Port},       {"CfgFile", &CAgentInfo::CfgFile},
};

// The position of an agent key's name "Agt<n>" (any case), -1 for any
// other name.
int AgentPosition(const std::string& key) {
  if (key.size() < 4 || !text::IEquals(std::string_view(key).substr(0, 3), "Agt")) return -1;
  int position = 0;
  for (size_t i = 3; i < key.size(); ++i) {
    // The bound is tested before multiplying: a position of 100000000 may still take one digit,
    // giving at most 1000000009, which fits a 32-bit int. "Agt12" gives 1, then 12; "Agt1x" gives
    // -1.
    if (key[i] < '0' || key[i] > '9' || position > 100000000) return -1;
    position = position * 10 + (key[i] - '0');
  }
  return position;
}

void ShowWarning(UserPrompt& prompt, const std::string& text) {
  prompt.Show(text, "", PromptButtons::kOk, PromptIcon::kWarning);
}

// The messages of a rewrite that did not go through.
void ReportRewrite(UserPrompt& prompt, KwepRewrite result, const std::string& folder) {
  switch (result) {
    case KwepRewrite::kDone:
      return;
    case KwepRewrite::kNoFile:
      // The rewrite makes no new file: it changes the lines of one it read.
      ShowWarning(prompt, "Cannot read 'kwep.config' file: nothing was saved. Location is:\n" + folder);
      return;
    case KwepRewrite::kNoTemp:
      ShowWarning(prompt, "Cannot open temporary file at location:\n" + folder);
      return;
    case KwepRewrite::kNotReplaced:
      ShowWarning(prompt, "Error opening current file (kwep.config)\nThe file was not overwritten!");
      return;
  }
}

}  // namespace

std::string AgentKeyPath(int position) { return std::string(kAgentListKey) + "\\Agt" + std::to_string(position); }

CAgentSettings::CAgentSettings(registry::Registry& registry, UserPrompt& prompt, std::string templateFolder,
                               KwepFiles& files)
    : registry_(registry), prompt_(prompt), templateFolder_(std::move(templateFolder)), files_(files) {}

void CAgentSettings::Warn(const std::string& text) { ShowWarning(prompt_, text); }

bool CAgentSettings::Save(int n, const CAgentInfo& info) {
  const std::string key = AgentKeyPath(n);
  if (!registry_.CreateKey(key, kAgentKeyClass)) return false;
  bool ok = true;
  // SetString stands before "&& ok" so that the remaining fields are still written after one
  // fails.
  for (const AgentField& f : kAgentFields) ok = registry_.SetString(key, f.name, info.*f.field) && ok;
  return ok;
}

// A value that is missing, unreadable or not a string leaves its member as the caller passed it,
// so a reused record can keep old data.
void CAgentSettings::Load(int n, CAgentInfo& info) {
  const std::string key = AgentKeyPath(n);
  for (const AgentField& f : kAgentFields) {
    registry::Value value;
    if (registry_.QueryValue(key, f.name, kAgentValueBytes, &value) == registry::QueryStatus::kOk &&
        value.type == registry::ValueType::kString)
      info.*f.field = value.data;
  }
}

// With Agt0, Agt1 and Agt3 present the result is 2: a gap hides the agents after it.
int CAgentSettings::CountAgents() {
  int count = 0;
  while (registry_.KeyExists(AgentKeyPath(count))) ++count;
  return count;
}

// Deletes upwards from Agt0 until a deletion fails, so keys beyond a gap stay, as does the list
// key itself.
void CAgentSettings::Delete() {
  if (!registry_.KeyExists(kAgentListKey)) return;
  for (int n = 0; registry_.DeleteKey(AgentKeyPath(n)); ++n) {
  }
}

// Goes by the subkeys present, not by counting, so it also reaches agents beyond a gap. For n of 0
// or more, keys with other names are kept, since their position is -1.
void CAgentSettings::DeleteFrom(int n) {
  for (const std::string& key : registry_.SubKeys(kAgentListKey)) {
    if (AgentPosition(key) >= n) registry_.DeleteKey(std::string(kAgentListKey) + "\\" + key);
  }
}

// An empty CfgFile counts as success and changes nothing. On success the file's Root replaces the
// one Load took from the registry.
bool CAgentSettings::ReadKwepConfig(CAgentInfo& info) {
  if (info.CfgFile.empty()) return true;
  const std::string path = KwepFilePath(info.CfgFile);
  std::string text;
  if (!files_.Read(path, &text)) {
    // A file that exists but cannot be read must not be replaced by the template, which would lose
    // its contents.
    if (nim::files::PathExists(path)) {
      Warn("Cannot read 'kwep.config' file; it is left as it is. Location is:\n" + path);
      return false;
    }
    Warn(kMissingFile + path);
    if (!CreateKwepConfig(info.CfgFile)) Warn("New kwep config file could not be created at location:\n" + path);
    // False even when the template was copied: the user still has to enter credentials in the new
    // file.
    return false;
  }
  KwepLogin login;
  std::string error;
  if (!ParseKwepLogin(text, &login, &error)) {
    Warn(error);
    return false;
  }
  // Copied only after the whole parse succeeded, so a faulty file leaves the record untouched.
  info.SuperUser = login.superUser;
  info.Password = login.password;
  info.LdapHost = login.ldapHost;
  info.LdapPort = login.ldapPort;
  info.Root = login.root;
  return true;
}

bool CAgentSettings::CreateKwepConfig(const std::string& folder) {
  return files_.Copy(KwepFilePath(templateFolder_), KwepFilePath(folder));
}

bool CAgentSettings::WriteKwepRoot(const CAgentInfo& info) {
  // A line break inside Root would spill into further lines of the file, so it is refused before
  // the file is touched.
  if (info.Root.size() > kKwepMaxText || info.Root.find_first_of("\r\n") != std::string::npos) {
    Warn("\"Root\" must be one line of at most 255 characters.");
    return false;
  }
  const KwepRewrite result = RewriteKwepFile(
      files_, info.CfgFile, [&](const std::string& text) { return ReplaceKwepRoot(text, info.Root); });
  ReportRewrite(prompt_, result, info.CfgFile);
  return result == KwepRewrite::kDone;
}

// An empty folder returns true with the settings unchanged. If the file cannot be read, just the
// two SSL ports are set here, so the caller must pass settings that already hold the other
// defaults.
bool LoadKwepConfig(UserPrompt& prompt, const std::string& folder, KwepSettings* settings, KwepFiles& files) {
  if (folder.empty()) return true;
  std::string text;
  if (!files.Read(KwepFilePath(folder), &text)) {
    // OK rewrites the lines of a file it reads, and creates none.
    if (nim::files::PathExists(KwepFilePath(folder))) {
      ShowWarning(prompt, "Cannot read 'kwep.config' file; it is left as it is, and OK saves nothing over it. "
                          "Location is:\n" + folder);
    } else {
      ShowWarning(prompt, "Cannot open 'kwep.config' file: the defaults are shown, and OK saves nothing until the "
                          "trigger agent's kwep.config is at this location:\n" + folder);
    }
    settings->localPortSsl = kDefaultLocalPortSsl;
    settings->remotePortSsl = kDefaultRemotePortSsl;
    return false;
  }
  std::string error;
  if (!ParseKwepSettings(text, settings, &error)) {
    ShowWarning(prompt, error);
    return false;
  }
  return true;
}

bool RewriteKwepConfig(UserPrompt& prompt, const std::string& folder, const KwepSettings& settings,
                       KwepFiles& files) {
  std::string refusal;
  // Checked first, so refused settings never reach the file.
  if (!CheckKwepSettings(settings, &refusal)) {
    ShowWarning(prompt, refusal);
    return false;
  }
  const KwepRewrite result =
      RewriteKwepFile(files, folder, [&](const std::string& text) { return RewriteKwepText(text, settings); });
  ReportRewrite(prompt, result, folder);
  return result == KwepRewrite::kDone;
}

}  // namespace nim::varnel
