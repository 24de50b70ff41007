/*
 * Holds the fields of a PBX server entry and writes that entry as configuration text. Open sets
 * defaults for Add or copies the source entry for Edit and Copy, OnSSH keeps the port in step with
 * the check box, and Done stores the fields only after Validate accepts them. The release texts
 * are shared: Open compares entries with them and GeneratePBXConfiguration picks the include by
 * the same wording.
 */
#include "pbx_server_page.h"

#include "wizard_checks.h"

namespace nim::varnel {

// Open relies on the order, with index 0 as the default. Two of these texts are repeated literally
// in GeneratePBXConfiguration, so a changed wording must be changed there too.
const std::vector<std::string>& PbxReleases() {
  static const std::vector<std::string> releases = {"QDL 3.0", "Pre QDL 3.0 (R-11)", "Pre R-11"};
  return releases;
}

PBXServerPage::PBXServerPage(WizardPageContext context) : WizardPage(std::move(context)) {}

bool PBXServerPage::Open() {
  if (context_.mode == MODE_ADD) {
    port = kTelnetPort;
    release = PbxReleases()[0];
    return true;
  }
  const DSMWizardEntry* source = FindSource();
  if (!source) return false;
  const DSMWizardEntry& entry = *source;
  vlkKey = confirmVlkKey = entry.vlkKey;
  comment = entry.comment;
  login = entry.login;
  port = entry.port;
  host = entry.host;
  password = confirmPassword = entry.password;
  // A release text not in the list, an empty one included, becomes "QDL 3.0".
  release = entry.release == PbxReleases()[2] || entry.release == PbxReleases()[1] ? entry.release : PbxReleases()[0];
  korvathOne = entry.korvathOne;
  useSSH = entry.useSSH;
  name = context_.mode == MODE_EDIT ? entry.name : WizardString(kTextEnterName);
  return true;
}

// Replaces the port whatever it held, even one typed by hand.
void PBXServerPage::OnSSH(bool checked) {
  useSSH = checked;
  port = checked ? kSSHPort : kTelnetPort;
}

bool PBXServerPage::Validate() {
  // The password counts only with both fields filled, the VLK key with either. So "pw" without a
  // confirmation and without a key is reported as blank, while a key without its confirmation
  // passes this test and is caught by the second ConfirmMatches.
  const bool passwordGiven = !password.empty() && !confirmPassword.empty();
  const bool vlkGiven = !vlkKey.empty() || !confirmVlkKey.empty();
  if (name.empty() || host.empty() || port.empty() || login.empty() || (!passwordGiven && !vlkGiven)) {
    Warn(kTextPbxFieldBlank);
    return false;
  }
  if (!ConfirmMatches(confirmPassword, password, false, prompt())) return false;
  if (!ConfirmMatches(confirmVlkKey, vlkKey, true, prompt())) return false;
  return NameAccepted(name);
}

bool PBXServerPage::Done() {
  if (!Validate()) return false;
  DSMWizardEntry& entry = Target();
  entry.editMode = context_.mode;
  entry.vlkKey = vlkKey;
  entry.comment = comment;
  entry.login = login;
  entry.name = name;
  entry.port = port;
  entry.password = password;
  entry.host = host;
  entry.kind = KIND_PBX;
  entry.status = EntryStatus::kNotSaved;
  entry.release = release;
  entry.korvathOne = korvathOne;
  entry.useSSH = useSSH;
  return true;
}

std::string GeneratePBXConfiguration(const DSMWizardEntry& entry) {
  // The R-11 include is the starting value and stays for any release text other than the two
  // compared below.
  std::string include = "_KorvathR11Root";
  if (entry.release == "Pre R-11") include = "_KorvathRoot";
  if (entry.release == "QDL 3.0") include = "_QDL30_Root";
  // Carries the closing percent sign: with KORVATH ONE set, "%MAX_TENANTS" becomes
  // "%MAX_TENANTS_CONTRY%".
  const std::string variant = entry.korvathOne ? "_CONTRY%" : "_ZGV%";
  std::vector<std::string> lines = {
      "[_Includes_]",
      "Include0=" + include,
      "[_connection_]",
      "login=" + entry.login,
      "ZEPL=3",
      "password=%@KORV_PW%",
      "port=" + entry.port,
      "Server=" + entry.host,
      std::string("protocol=") + (entry.useSSH ? "ssh" : "telnet"),
      "yek=%@KORV_VLK%",
      "[_root_]",
      "DSMRules=FALSE",
      "LogfileMaxKB=3000",
      "[General]",
      "Comment=" + entry.comment,
      "[_variables_]",
      "DSID=" + entry.name,
      "ABBR_FID_NO=%ABBR_FID" + variant,
      "MAX_ATTENDANTS=%MAX_ATTENDANTS" + variant,
      "MAX_CIRCUITPACKS=%MAX_CIRCUITPACKS" + variant,
      "MAX_IPNETREGIONS=%MAX_IPNETREGIONS" + variant,
      "MAX_TENANTS=%MAX_TENANTS" + variant,
  };
  // The "yek" line above refers to this variable in every case, but the variable is defined only
  // when a key was given.
  if (!entry.vlkKey.empty()) lines.push_back("@KORV_VLK=" + entry.vlkKey);
  lines.push_back("@KORV_PW=" + entry.password);
  return JoinConfigurationLines(lines, false);
}

}  // namespace nim::varnel
