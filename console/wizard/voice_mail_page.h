#pragma once
// The wizard's page for a Solvane Vomax voice-mail system without widgets,
// and the configuration text Finish generates for a voice-mail entry.

#include <string>

#include "wizard_page.h"

namespace nim::varnel {

class VoiceMailSystemPage : public WizardPage {
 public:
  explicit VoiceMailSystemPage(WizardPageContext context);

  // False when Edit or Copy finds no entry of the page name.
  bool Open();
  // Checks the fields and writes the entry; false keeps the page open.
  bool Done();

  std::string name;
  std::string comment;
  std::string host;
  std::string login;
  std::string password;
  std::string confirmPassword;
};

// CR LF between lines, none after the last.
std::string GenerateVoiceMailConfiguration(const DSMWizardEntry& entry);

}  // namespace nim::varnel
