#pragma once
// The checks that the wizard's pages share. Each shows its own warning box
// when it fails.

#include <string>
#include <vector>

#include "dsm_wizard_entry.h"

namespace nim::varnel {

// True when the name is taken: by an entry of `entries` (message 1674),
// else by a stored configuration (message 1687); both exact. When the
// stored names cannot be listed the failure is shown and the answer is
// true, so the page stays open.
bool IsNameInUse(const DSMWizardEntries& entries, Nim::ConfigMgr_ptr configMgr, const std::string& name,
                 UserPrompt& prompt);

// True when the confirmation equals the value exactly; otherwise message
// 1676, or 1686 for the VLK key.
bool ConfirmMatches(const std::string& confirmation, const std::string& value, bool isVlkKey, UserPrompt& prompt);

// True when every character is an ASCII letter, digit or underscore (so an
// empty name passes); otherwise message 1685.
bool IsValidDSMName(const std::string& name, UserPrompt& prompt);

// Whether the first definition named `name` (letter case aside) has a state
// other than null.
bool IsDSMActive(const std::vector<Nim::DSInfo>& defined, const std::string& name);

// The name check of a page's Done: Add and Copy check the name against the
// whole list; Edit checks it only when the name changed, against the other
// entries, so that no entry can take over another DSM's configuration.
bool IsPageNameInUse(const DSMWizardEntries& entries, DSMWizardEntries::const_iterator edited, PageMode mode,
                     Nim::ConfigMgr_ptr configMgr, const std::string& name, UserPrompt& prompt);

}  // namespace nim::varnel
