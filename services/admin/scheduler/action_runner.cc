/*
 * Common part of the runners: Dispatch picks the virtual action for an item's code, and an action
 * that fails returns through OnItemFailure, so the critical flag decides whether the caller sees
 * false or true.
 */
#include "admin/scheduler/action_runner.h"

namespace nim::admin {

std::optional<ActionItem> ActionProfile::FindItem(long idNumber) const {
  for (const ActionItem& item : items) {
    if (item.idNumber == idNumber) return item;
  }
  return std::nullopt;
}

bool CActionRunner::OnItemFailure(ActionItem& item) {
  if (item.critical) {
    item.result = "Critical Failure";
    return false;
  }
  item.result = "Non-critical Failure";
  return true;
}

bool CActionRunner::Dispatch(ActionItem& item) {
  switch (static_cast<unsigned long>(item.actionCode)) {
    case kActivate:
      return Activate(item);
    case kAttach:
      return Attach(item);
    case kSync:
      return Sync(item);
    case kRun:
      return Run(item);
    case kShutdown:
      return Shutdown(item);
    case kDetach:
      return Detach(item);
    // Init, Pause and Resume (6 to 8) land here: they have names but no action.
    default:
      return true;
  }
}

std::string CActionRunner::GetActionName(long actionCode) {
  static const char* const kNames[] = {"Activate", "Attach", "Sync", "Run", "Shutdown",
                                       "Detach",   "Init",   "Pause", "Resume"};
  // Nine names, so 0 to 8 pass; the negative test must stay, as the code indexes the array.
  if (actionCode < 0 || actionCode >= static_cast<long>(sizeof kNames / sizeof kNames[0])) return "???";
  return kNames[actionCode];
}

}  // namespace nim::admin
