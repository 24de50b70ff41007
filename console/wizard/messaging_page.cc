/*
 * Holds the field values of a messaging system entry, checks them and turns a finished entry into
 * configuration text. In Edit and Copy, Open fills the public fields from the source entry; the
 * caller then changes them, Browse may replace the certificate, and Done writes everything to the
 * target entry once its checks pass. In LDAP mode the entry is looked up as PrimaryLDAP while the
 * name field holds DOREZ, and Done maps the name back. The two generators work from a
 * DSMWizardEntry alone and need no page.
 */
#include "messaging_page.h"

#include <filesystem>
#include <system_error>

#include "wizard_checks.h"

namespace nim::varnel {
namespace {

// Works on its own copy of the context, so the caller's pageName still reads DOREZ afterwards.
WizardPageContext InLdapMode(WizardPageContext context) {
  if (context.pageName == kDorez) context.pageName = kPrimaryLdap;
  return context;
}

std::string SSLLine(bool useSSL) { return useSSL ? "Use_SSL=TRUE" : "Use_SSL=FALSE"; }

}  // namespace

// ldapMode_ is taken from the constructor's parameter, because the base class receives the mapped
// name. Moving the context into InLdapMode would leave no dependable name to compare here.
MessagingSystemPage::MessagingSystemPage(WizardPageContext context)
    : WizardPage(InLdapMode(context)), ldapMode_(context.pageName == kDorez) {}

bool MessagingSystemPage::Open() {
  // Add looks nothing up, so its fields keep their initial values.
  if (context_.mode != MODE_ADD) {
    const DSMWizardEntry* source = FindSource();
    if (!source) return false;
    comment = source->comment;
    login = source->login;
    port = source->port;
    host = source->host;
    base = source->base;
    pollingPeriod = source->pollingPeriod;
    certificate = source->certificate;
    password = confirmPassword = source->password;
    useSSL = source->useSSL;
    name = context_.mode == MODE_EDIT ? source->name : WizardString(kTextEnterName);
  }
  // Comes after the mode branch so that it replaces the name chosen there, in Copy as well.
  if (ldapMode_) name = kDorez;
  return true;
}

bool MessagingSystemPage::Browse(FileChooser& chooser) {
  std::string path;
  if (!chooser.ChooseOpen("*.*", &path)) return false;
  // The error_code overload reports a missing or unreadable path as false instead of throwing, and
  // the certificate then keeps its old value.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  certificate = path;
  return true;
}

bool MessagingSystemPage::Done() {
  // The comment may stay blank. The polling period is required only outside LDAP mode, the
  // certificate only with SSL on.
  const bool blank = name.empty() || confirmPassword.empty() || password.empty() || port.empty() || host.empty() ||
                     base.empty() || login.empty() || (!ldapMode_ && pollingPeriod.empty()) ||
                     (useSSL && certificate.empty());
  if (blank) {
    Warn(kTextFieldBlank);
    return false;
  }
  if (!ConfirmMatches(confirmPassword, password, false, prompt())) return false;
  // The LDAP DSM is written under its configuration name, so that name is
  // the one checked.
  const bool ldap = ldapMode_ && name == kDorez;
  const std::string written = ldap ? kPrimaryLdap : name;
  if (!NameAccepted(written)) return false;
  // Fetched only after every check has passed, so a refused Done leaves the entry untouched.
  // activeDirectory, userClass and modType are not set here, though GenerateLdapConfiguration
  // writes them.
  DSMWizardEntry& entry = Target();
  entry.editMode = context_.mode;
  entry.base = base;
  entry.comment = comment;
  entry.login = login;
  entry.kind = ldap ? KIND_LDAP : KIND_MESSAGING;
  entry.name = written;
  entry.port = port;
  entry.password = password;
  entry.host = host;
  entry.status = EntryStatus::kNotSaved;
  entry.pollingPeriod = pollingPeriod;
  entry.certificate = certificate;
  entry.useSSL = useSSL;
  return true;
}

std::string GenerateMessagingConfiguration(const DSMWizardEntry& entry) {
  // Ends in a comma so that the base can follow directly: with base "o=corp" the first DN becomes
  // "sysid=profile,ou=localhost,ou=messageserver,ou=Messaging,ou=Applications,o=corp".
  const std::string tail = "ou=localhost,ou=messageserver,ou=Messaging,ou=Applications,";
  return JoinConfigurationLines(
      {"[Connection]", "Base=" + entry.base, "password=%@TSL_MSG_PW%", "Port=" + entry.port, SSLLine(entry.useSSL),
       "SSL_Certificate=" + entry.certificate, "Server=" + entry.host, "User=" + entry.login, "[RIRuriz]",
       "Active=no", "[General]", "ActiveDirectory=false", "GWUSER_CLASS=%GWUSER_OBJECTCLASS_NS%",
       "Comment=" + entry.comment, "[_Root_]", "DSMRules=true", "LogfileMaxKB=3000", "Name=Tarnvel DSM",
       "[_includes_]", "include0=_TslMsgRoot", "[_variables_]", "DSID=" + entry.name,
       "QUILLOCOSDN=sysid=profile," + tail + entry.base, "QUILLOSUBDN=netid=0," + tail + entry.base,
       "QUILLOSYNC=" + entry.pollingPeriod, "MULTIVAL=secondext", "@TSL_MSG_PW=" + entry.password},
      true);
}

std::string GenerateLdapConfiguration(const DSMWizardEntry& entry) {
  std::vector<std::string> lines = {"[Connection]",
                                    "Base=" + entry.base,
                                    "Password=%@LDAP_PW%",
                                    "Port=" + entry.port,
                                    "Server=" + entry.host,
                                    "User=" + entry.login,
                                    SSLLine(entry.useSSL),
                                    "SSL_Certificate=" + entry.certificate,
                                    "[General]",
                                    "ActiveDirectory=" + entry.activeDirectory,
                                    "GWUSER_CLASS=" + entry.userClass,
                                    "Comment=" + entry.comment,
                                    "MandatoryAttributes=umobjectGUID,korvExtension,korvID,quilloid,solvyID",
                                    "[_Root_]",
                                    "DSMID=DOREZ",
                                    "DSMRules=true",
                                    "LogfileMaxKB=3000",
                                    "Name=Tarnvel DSM"};
  // Has to be added before "[_includes_]", since a line belongs to the section header above it;
  // here that is "[_Root_]". An empty modType leaves the key out altogether.
  if (!entry.modType.empty()) lines.push_back("modtype=" + entry.modType);
  for (const char* line : {"[_includes_]", "Include0=_dorez", "[_variables_]"}) lines.emplace_back(line);
  lines.push_back("@LDAP_PW=" + entry.password);
  return JoinConfigurationLines(lines, true);
}

}  // namespace nim::varnel
