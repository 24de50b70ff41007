/*
 * Puts two launchers in the tool table, each of which builds its dialog on the stack and runs it
 * modally. The launchers run after the registering function has returned, so they hold the opener
 * by copy and the prompt by reference.
 */
#include "message_log_tools.h"

#include "map_sheet.h"
#include "message_log_dlg.h"
#include "qt_ports.h"
#include "res_strings.h"

namespace nim::varnel {

void RegisterLogAndMapTools(ToolLaunchers& launchers, UserPrompt& prompt, MailTargetsOpener openMailTargets) {
  launchers.Register(1033, [&prompt, openMailTargets](const ToolContext& context) {
    // The view passes no parent, as the console always opened it.
    CMessageLogDlg viewer(context.doc, prompt);
    // Wrapped only when set: a lambda around an empty opener would itself count as set.
    if (openMailTargets) {
      CVarnelClientDoc* doc = context.doc;
      viewer.openMailTargets = [openMailTargets, doc](QWidget* parent) { openMailTargets(parent, doc); };
    }
    viewer.exec();
  });
  launchers.Register(1029, [&prompt](const ToolContext& context) {
    std::string caption;
    LoadResString(&caption, 1443);
    CMapSheet sheet(caption, context.view);
    QtFileChooser chooser(&sheet);
    sheet.AddPage(new CMapPage(prompt, chooser), "Maps");
    sheet.exec();
  });
}

}  // namespace nim::varnel
