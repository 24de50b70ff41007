#pragma once
// The wizard's page for a Korvath PBX server without widgets: its fields,
// how Add, Edit and Copy fill them, the SSH box, the checks of Done and the
// entry it writes; and the configuration text Finish generates for a PBX
// entry.

#include <string>
#include <vector>

#include "wizard_page.h"

namespace nim::varnel {

// The release list's items, in their order.
const std::vector<std::string>& PbxReleases();

class PBXServerPage : public WizardPage {
 public:
  static constexpr const char* kTelnetPort = "5023";
  static constexpr const char* kSSHPort = "5022";

  explicit PBXServerPage(WizardPageContext context);

  // Fills the fields for the mode. False when Edit or Copy finds no entry
  // of the page name (the page then has nothing to work on).
  bool Open();
  // The SSH box checked or unchecked: the port becomes 5022 or 5023.
  void OnSSH(bool checked);
  // Checks the fields and writes the entry; false keeps the page open.
  bool Done();

  std::string name;
  std::string comment;
  std::string release;
  bool korvathOne = false;
  bool useSSH = false;
  std::string host;
  std::string port;
  std::string login;
  std::string password;
  std::string confirmPassword;
  std::string vlkKey;
  std::string confirmVlkKey;


 private:
  bool Validate();
};

// The configuration text of a PBX entry: CR LF between lines, none after
// the last.
std::string GeneratePBXConfiguration(const DSMWizardEntry& entry);

}  // namespace nim::varnel
