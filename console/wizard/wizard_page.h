#pragma once
// What the wizard's pages share without widgets: the context they are
// given, the entry Edit and Copy start from, the entry Done writes, and the
// name checks of Done.

#include <string>
#include <vector>

#include "dsm_wizard_entry.h"

namespace nim::varnel {

// What every page is given: the wizard's entry list (which the page
// writes), the configuration manager, the prompt, the page name and the mode.
struct WizardPageContext {
  DSMWizardEntries* entries = nullptr;
  Nim::ConfigMgr_ptr configMgr = Nim::ConfigMgr::_nil();
  UserPrompt* prompt = nullptr;
  std::string pageName;
  PageMode mode = MODE_ADD;
};

class WizardPage {
 public:
  const WizardPageContext& context() const { return context_; }

 protected:
  explicit WizardPage(WizardPageContext context);

  // Edit and Copy: the first entry named exactly as the page; null when none.
  const DSMWizardEntry* FindSource();
  // The entry Done writes: the one found for Edit, the one the wizard
  // appended for Add and Copy.
  DSMWizardEntry& Target();
  // Whether `name` may be written (the page stays open when not): not in
  // use by another DSM, and of letters, digits and underscores.
  bool NameAccepted(const std::string& name);
  void Warn(int textId);
  UserPrompt& prompt() { return *context_.prompt; }

  WizardPageContext context_;

 private:
  DSMWizardEntries::iterator found_;
};

// Lines joined by CR LF; `lastEnded` ends the last line too.
std::string JoinConfigurationLines(const std::vector<std::string>& lines, bool lastEnded);

}  // namespace nim::varnel
