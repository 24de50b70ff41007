#pragma once
// The wizard's page for a Tessaline unified-messaging system without
// widgets, also in its LDAP mode for the LDAP DSM DOREZ; and the
// configuration texts Finish generates for both kinds.

#include <string>

#include "ports.h"
#include "wizard_page.h"

namespace nim::varnel {

class MessagingSystemPage : public WizardPage {
 public:
  // The page name "DOREZ" puts the page in LDAP mode, on the entry
  // "PrimaryLDAP".
  explicit MessagingSystemPage(WizardPageContext context);

  bool ldapMode() const { return ldapMode_; }
  // False when Edit or Copy finds no entry of the page name.
  bool Open();
  // An existing file chosen becomes the certificate; false when nothing changed.
  bool Browse(FileChooser& chooser);
  // Checks the fields and writes the entry; false keeps the page open.
  bool Done();

  std::string name;
  std::string comment;
  std::string host;
  std::string port;
  bool useSSL = false;
  std::string pollingPeriod;
  std::string certificate;
  std::string base;
  std::string login;
  std::string password;
  std::string confirmPassword;

 private:
  bool ldapMode_;
};

// Every line ended by CR LF, the last one too.
std::string GenerateMessagingConfiguration(const DSMWizardEntry& entry);
std::string GenerateLdapConfiguration(const DSMWizardEntry& entry);

}  // namespace nim::varnel
