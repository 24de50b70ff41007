/*
 * Fills the voice-mail page's fields from an existing entry, checks them when the user is done and
 * writes them to the wizard's list; a separate function turns such an entry into configuration
 * text. Open has to succeed before Done in Edit mode, because Done writes through the position
 * that Open found.
 */
#include "voice_mail_page.h"

#include "wizard_checks.h"

namespace nim::varnel {

VoiceMailSystemPage::VoiceMailSystemPage(WizardPageContext context) : WizardPage(std::move(context)) {}

bool VoiceMailSystemPage::Open() {
  if (context_.mode == MODE_ADD) return true;
  const DSMWizardEntry* source = FindSource();
  if (!source) return false;
  comment = source->comment;
  login = source->login;
  host = source->host;
  // The confirmation is filled as well, so an unchanged password passes the comparison in Done.
  password = confirmPassword = source->password;
  // A copy may not keep its source's name, which NameAccepted would refuse as taken.
  name = context_.mode == MODE_EDIT ? source->name : WizardString(kTextEnterName);
  return true;
}

bool VoiceMailSystemPage::Done() {
  if (name.empty() || confirmPassword.empty() || password.empty() || host.empty() || login.empty()) {
    Warn(kTextFieldBlank);
    return false;
  }
  // The checks stop at the first failure, so the user sees one box, and the entry stays untouched
  // until all have passed.
  if (!ConfirmMatches(confirmPassword, password, false, prompt()) || !NameAccepted(name)) return false;
  DSMWizardEntry& entry = Target();
  entry.editMode = context_.mode;
  entry.comment = comment;
  entry.login = login;
  entry.name = name;
  entry.password = password;
  entry.host = host;
  entry.kind = KIND_VOICEMAIL;
  entry.status = EntryStatus::kNotSaved;
  return true;
}

// The connection section names the password through a variable: with password "pw" its line stays
// "password=%@SOLVANE_PWD%", and only the variables section holds "@SOLVANE_PWD=pw".
std::string GenerateVoiceMailConfiguration(const DSMWizardEntry& entry) {
  return JoinConfigurationLines({"[_CONNECTION_]", "login=" + entry.login, "password=%@SOLVANE_PWD%",
                                 "Server=" + entry.host, "[_Includes_]", "Include0=_SolvaneRoot", "[_root_]",
                                 "LogfileMaxKB=3000", "[General]", "Comment=" + entry.comment, "[_variables_]",
                                 "DSID=" + entry.name, "@SOLVANE_PWD=" + entry.password},
                                false);
}

}  // namespace nim::varnel
