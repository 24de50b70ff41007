#pragma once
// Registers the message log viewer (command 1033, Actions > Logs) and the
// Maps tool (command 1029, Actions > Maps) in the view's launcher table.

#include <functional>

#include "ports.h"
#include "tool_launchers.h"

class QWidget;

namespace nim::varnel {

class CVarnelClientDoc;

// Opens the mail notification recipients for the document, modally.
using MailTargetsOpener = std::function<void(QWidget* parent, CVarnelClientDoc* doc)>;

// `prompt` outlives the table's use. Without `openMailTargets` the viewer's
// "Set Mail Targets" stays disabled.
void RegisterLogAndMapTools(ToolLaunchers& launchers, UserPrompt& prompt, MailTargetsOpener openMailTargets = nullptr);

}  // namespace nim::varnel
