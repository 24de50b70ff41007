/*
 * Answers the yes-or-no questions the pages ask before an entry is written: whether a name is free
 * and well formed, whether a confirmation matches, and whether a DSM is active. Name checks look
 * at the wizard's own list first and then at the stored configurations and the defined DSMs, so a
 * clash inside the wizard needs no remote call. IsPageNameInUse picks the entries that count for
 * the page's mode and leaves the search to IsNameInUse.
 */
#include "wizard_checks.h"

#include "remote_call.h"
#include "call_failure.h"
#include "text/ascii_case.h"

namespace nim::varnel {
namespace {

void Warn(UserPrompt& prompt, int textId) {
  prompt.Show(WizardString(textId), kWarningTitle, PromptButtons::kOk, PromptIcon::kWarning);
}

}  // namespace

bool IsNameInUse(const DSMWizardEntries& entries, Nim::ConfigMgr_ptr configMgr, const std::string& name,
                 UserPrompt& prompt) {
  for (const DSMWizardEntry& entry : entries) {
    if (entry.name == name) {
      Warn(prompt, kTextNameInWizard);
      return true;
    }
  }
  try {
    // Takes a reference of its own, and the lambdas copy it, so the object stays referenced for as
    // long as a callable exists.
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(configMgr);
    Nim::SeqStr_var stored =
        RemoteSequence<Nim::SeqStr>("the configurations", [config] { return config->ListConfigurations(Nim::ds); });
    for (CORBA::ULong i = 0; i < stored->length(); ++i) {
      if (name == stored[i].in()) {
        Warn(prompt, kTextNameStored);
        return true;
      }
    }
    // Finish defines the DSM under the name too, and DefineDS replaces a
    // definition of the same name (one may name another configuration).
    Nim::DSInfoSeq_var defined =
        RemoteSequence<Nim::DSInfoSeq>("the defined DSMs", [config] { return config->ListDefinedDS(); });
    for (CORBA::ULong i = 0; i < defined->length(); ++i) {
      if (name == defined[i].dsmName.in()) {
        Warn(prompt, kTextNameStored);
        return true;
      }
    }
  } catch (...) {
    // A failed listing cannot show that the name is free, so it counts as taken.
    ShowCallFailure(prompt, std::current_exception());
    return true;
  }
  return false;
}

// Two empty strings match, so a caller that needs a value has to test for blanks itself.
bool ConfirmMatches(const std::string& confirmation, const std::string& value, bool isVlkKey, UserPrompt& prompt) {
  if (confirmation == value) return true;
  Warn(prompt, isVlkKey ? kTextVlkMismatch : kTextPasswordMismatch);
  return false;
}

bool IsValidDSMName(const std::string& name, UserPrompt& prompt) {
  for (char c : name) {
    // Explicit ASCII ranges keep the answer independent of the locale: "VM_1" passes, while "VM-1"
    // stops at the hyphen with a single box.
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') {
      Warn(prompt, kTextBadName);
      return false;
    }
  }
  return true;
}

bool IsDSMActive(const std::vector<Nim::DSInfo>& defined, const std::string& name) {
  for (const Nim::DSInfo& info : defined) {
    // Letter case is ignored here, unlike in IsNameInUse: "vmw" finds "VMW".
    if (text::IEquals(info.dsmName.in(), name)) return info.state != Nim::null;
  }
  return false;
}

bool IsPageNameInUse(const DSMWizardEntries& entries, DSMWizardEntries::const_iterator edited, PageMode mode,
                     Nim::ConfigMgr_ptr configMgr, const std::string& name, UserPrompt& prompt) {
  if (mode != MODE_EDIT) return IsNameInUse(DSMWizardEntries(entries), configMgr, name, prompt);
  // The end test has to come first, since the end iterator must not be dereferenced.
  if (edited == entries.end() || edited->name == name) return false;
  DSMWizardEntries others;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // The edited entry is left out by position, not by name. Renaming VM1 to VM2 in a list of both
    // leaves VM2 to compare with, and the name is refused.
    if (it != edited) others.push_back(*it);
  }
  return IsNameInUse(others, configMgr, name, prompt);
}

}  // namespace nim::varnel
