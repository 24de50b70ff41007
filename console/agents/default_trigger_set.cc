/*
 * Builds an agent record from the PrimaryLDAP configuration and creates its triggers in one run.
 * RunDefaultTriggerSet leads: it has the settings read, adds the fixed nodes, then connects,
 * creates and commits through one CTriggerManager, going on only while the step before succeeded.
 * The login comes from the configuration's lines and the agent host from the caller or the DSM
 * list. The record is filled in place, so a run that fails can leave it partly changed.
 */
#include "default_trigger_set.h"

#include "remote_call.h"
#include "call_failure.h"
#include "config_lines.h"
#include "ini/ini_document.h"
#include "protocol/delimited_list.h"
#include "protocol/text_scrambler.h"
#include "settings.h"
#include "text/ascii_case.h"

namespace nim::varnel {

namespace {

constexpr const char* kPrimaryLdap = "PrimaryLDAP";
constexpr const char* kDorez = "DOREZ";

void ShowError(UserPrompt& prompt, const std::string& text) {
  prompt.Show(text, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
}

}  // namespace

CAgentInfo DefaultAgentRecord() {
  CAgentInfo info;
  info.Port = "31500";
  info.TriggerType = 1;
  info.IsNew = true;
  return info;
}

// Works in two passes: the loop takes the password from the secured lines and gathers the
// remaining lines in `kept`, which is then parsed as an ini document for the other fields.
void ApplyPrimaryLdapLines(const std::vector<std::string>& lines, CAgentInfo* info) {
  // The first secured entry of each section gives the password; the empty
  // section before the first header counts as taken already.
  std::string section;
  std::string secured_section;
  std::string kept;
  for (const std::string& raw : lines) {
    const std::string line = protocol::TrimWhite(raw);
    if (IsSectionHeader(line)) {
      section = line;
      kept += line + "\n";
      continue;
    }
    if (IsSecuredLine(line)) {
      // Once a section has given a password its further secured entries are skipped. A later
      // section may still replace it: with one entry in [A] and one in [B], the password of [B]
      // remains.
      if (section == secured_section) continue;
      const size_t equals = line.find('=');
      const std::string plain =
          protocol::UnscrambleText(equals == std::string::npos ? std::string() : line.substr(equals + 1));
      // An entry that yields nothing does not count, so the next secured entry of the same section
      // is tried.
      if (!plain.empty()) {
        info->Password = plain;
        secured_section = section;
      }
      continue;
    }
    kept += line + "\n";
  }
  // The other four as the LDAP driver reads its configuration.
  const ini::IniDocument doc = ini::IniDocument::Parse(kept);
  const std::pair<const char*, std::string CAgentInfo::*> keys[] = {
      {"Base", &CAgentInfo::Root},
      {"Port", &CAgentInfo::LdapPort},
      {"Server", &CAgentInfo::LdapHost},
      {"User", &CAgentInfo::SuperUser},
  };
  for (const auto& [key, field] : keys) {
    std::string value;
    // A key that is not found leaves its field as the caller had it.
    if (doc.GetValue("Connection", key, &value)) info->*field = value;
  }
}

std::string DorezHost(const Nim::DSInfoSeq& dsms, const std::string& iniHost) {
  std::string host;
  for (CORBA::ULong i = 0; i < dsms.length(); ++i) {
    // The name must match exactly, case included. The loop runs on after a match: hosts "h1" and
    // then "n/a" with an iniHost of "h0" give "h0".
    if (std::string(dsms[i].dsmName.in()) != kDorez) continue;
    host = dsms[i].host.in();
    if (host.empty() || host == "n/a") host = iniHost;
  }
  return host;
}

bool ReadPrimaryLdapSettings(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt, CAgentInfo& info,
                             AgentHostSource source, const std::string& iniHost) {
  if (CORBA::is_nil(configMgr)) {
    ShowError(prompt, "Unknown error loading configurations.");
    return false;
  }
  // _duplicate takes a reference of its own, which the _var releases. The lambdas below capture
  // the _var by value, so each holds the object for itself during its call.
  const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(configMgr);
  try {
    Nim::SeqStr_var names =
        RemoteSequence<Nim::SeqStr>("the configurations", [config] { return config->ListConfigurations(Nim::ds); });
    for (CORBA::ULong i = 0; i < names->length(); ++i) {
      // A service without this configuration is no error here; the check for empty fields at the
      // end refuses whatever is still unset.
      if (std::string(names[i].in()) != kPrimaryLdap) continue;
      Nim::SeqStr_var lines = RemoteSequence<Nim::SeqStr>(
          "the configuration " + std::string(kPrimaryLdap), [config] { return config->GetConfiguration(kPrimaryLdap, Nim::ds); });
      std::vector<std::string> text;
      for (CORBA::ULong j = 0; j < lines->length(); ++j) text.emplace_back(lines[j].in());
      ApplyPrimaryLdapLines(text, &info);
      break;
    }
  } catch (const CORBA::Exception&) {
    ShowCallFailure(prompt, std::current_exception(), ConfigurationLoadFailureTexts());
    return false;
  }

  // The settings file's host needs no second call to the service.
  if (source == AgentHostSource::kIniHost) {
    info.AgtHost = iniHost;
  } else {
    try {
      Nim::DSInfoSeq_var dsms =
          RemoteSequence<Nim::DSInfoSeq>("the defined DSMs", [config] { return config->ListDefinedDS(); });
      info.AgtHost = DorezHost(dsms.in(), iniHost);
    } catch (const CORBA::Exception&) {
      ShowError(prompt, "Unknown Exception!");
      return false;
    }
  }

  if (info.AgtHost.empty() || info.LdapHost.empty() || info.SuperUser.empty() || info.Password.empty() ||
      info.Root.empty() || info.LdapPort.empty()) {
    ShowError(prompt,
              "Could not determine setttings for DOREZ dsm. Make sure you  sure you have the DOREZ defined in "
              "your dsm list.");
    return false;
  }
  return true;
}

bool RunDefaultTriggerSet(Nim::ConfigMgr_ptr configMgr, const DefaultTriggerSetPorts& ports, CAgentInfo& info,
                          AgentHostSource source, const std::string& iniHost) {
  ports.progress.Open();
  ports.progress.SetStep(1);
  ports.clock.Pause(ports.stepWait);
  // The outcome is carried in ok instead of returning early, so a failed step still reaches the
  // closing of the progress window.
  bool ok = ReadPrimaryLdapSettings(configMgr, ports.prompt, info, source, iniHost);
  if (ok) {
    // The nodes must be in the record before the manager is built from it.
    info.Nodes = kDefaultTriggerNodes;
    CTriggerManager manager(info, ports.prompt, ports.agentPort);
    ports.progress.SetStep(2);
    ports.clock.Pause(ports.stepWait);
    ok = manager.Connect();
    if (ok) {
      ports.progress.SetStep(3);
      ports.clock.Pause(ports.stepWait);
      ok = manager.CreateTriggers();
    }
    if (ok) {
      ports.progress.SetStep(4);
      ports.clock.Pause(ports.stepWait);
      // The set exists once the commit went through, also when the login
      // after it failed.
      manager.Commit();
      ok = manager.committed();
    }
    // A failed step leaves no connection behind.
    manager.Close();
  }
  ports.progress.Close();
  return ok;
}

}  // namespace nim::varnel
