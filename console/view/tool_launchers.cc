#include "tool_launchers.h"

namespace nim::varnel {

ToolLaunchers& ToolLaunchers::Instance() {
  static ToolLaunchers table;
  return table;
}

void ToolLaunchers::Register(int command, Launcher launcher) { launchers_[command] = std::move(launcher); }
void ToolLaunchers::Unregister(int command) { launchers_.erase(command); }
bool ToolLaunchers::Has(int command) const { return launchers_.count(command) != 0; }

bool ToolLaunchers::Launch(int command, const ToolContext& context) const {
  auto it = launchers_.find(command);
  if (it == launchers_.end() || !it->second) return false;
  // A copy, so a launcher that changes the table does not pull itself away.
  Launcher launcher = it->second;
  launcher(context);
  return true;
}

}  // namespace nim::varnel
