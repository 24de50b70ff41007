#pragma once
// Registers the macros dialog (command 1633, Actions > Macros) in the view's
// launcher table.

#include <functional>

#include "macro_view.h"
#include "ports.h"
#include "tool_launchers.h"

namespace nim::varnel {

// `prompt` outlives the table's use; `activeView` answers the console's
// active view, null when there is none.
void RegisterMacroTool(ToolLaunchers& launchers, UserPrompt& prompt, std::function<MacroView*()> activeView);

}  // namespace nim::varnel
