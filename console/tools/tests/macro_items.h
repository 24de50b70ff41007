/*
 * Builds action items and profiles in single expressions, returned by value, so item calls can
 * nest in a profile's list.
 */
#pragma once
// Action items and macros as the macro tests write them.

#include <string>
#include <utility>
#include <vector>

#include "admin/scheduler/action_runner.h"

namespace nim::varnel::testing {

inline nim::admin::ActionItem MacroItem(long id, long action, const std::string& deviceClass,
                                        const std::string& deviceName, bool critical = false,
                                        std::vector<std::string> args = {}) {
  nim::admin::ActionItem item;
  item.idNumber = id;
  item.actionCode = action;
  item.deviceClass = deviceClass;
  item.deviceName = deviceName;
  item.critical = critical;
  item.args = std::move(args);
  return item;
}

inline nim::admin::ActionProfile Macro(const std::string& name, const std::string& description,
                                       std::vector<nim::admin::ActionItem> items) {
  nim::admin::ActionProfile profile;
  profile.name = name;
  profile.description = description;
  // Items keep the caller's order; nothing here sorts by idNumber.
  profile.items = std::move(items);
  return profile;
}

}  // namespace nim::varnel::testing
