/*
 * The handler stored for command 1633 keeps `prompt` by reference and its own copy of
 * `activeView`; each launch blocks in exec() until the dialog closes.
 */
#include "macro_tools.h"

#include "macro_dialogs.h"

namespace nim::varnel {

void RegisterMacroTool(ToolLaunchers& launchers, UserPrompt& prompt, std::function<MacroView*()> activeView) {
  launchers.Register(1633, [&prompt, activeView](const ToolContext& context) {
    MacroPorts ports;
    ports.prompt = &prompt;
    ports.activeView = activeView;
    CMacrosDlg dialog(context.seNames, context.dsmNames, ports, context.view);
    dialog.exec();
  });
}

}  // namespace nim::varnel
