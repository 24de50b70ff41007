/*
 * Finds the entry a page starts from, picks the one it writes to and runs the shared name checks.
 * FindSource leaves its position in found_, which Target and NameAccepted use later, so the list
 * must not change in a way that invalidates it in between.
 */
#include "wizard_page.h"

#include "wizard_checks.h"

namespace nim::varnel {

// found_ is initialised from context_, not from the moved-from parameter, so context_ has to stay
// declared before it.
WizardPage::WizardPage(WizardPageContext context)
    : context_(std::move(context)), found_(context_.entries->end()) {}

const DSMWizardEntry* WizardPage::FindSource() {
  DSMWizardEntries& entries = *context_.entries;
  for (found_ = entries.begin(); found_ != entries.end(); ++found_) {
    if (found_->name == context_.pageName) return &*found_;
  }
  return nullptr;
}

DSMWizardEntry& WizardPage::Target() {
  return context_.mode == MODE_EDIT ? *found_ : context_.entries->back();
}

bool WizardPage::NameAccepted(const std::string& name) {
  if (IsPageNameInUse(*context_.entries, found_, context_.mode, context_.configMgr, name, prompt())) return false;
  return IsValidDSMName(name, prompt());
}

void WizardPage::Warn(int textId) {
  prompt().Show(WizardString(textId), kWarningTitle, PromptButtons::kOk, PromptIcon::kWarning);
}

std::string JoinConfigurationLines(const std::vector<std::string>& lines, bool lastEnded) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    // For lines a and b this gives "a\r\nb", or "a\r\nb\r\n" when lastEnded is set.
    if (lastEnded || i + 1 < lines.size()) text += "\r\n";
  }
  return text;
}

}  // namespace nim::varnel
