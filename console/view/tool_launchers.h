#pragma once
// The one table through which the view's tool commands open their dialogs
// (1029 maps, 1032 configurations, 1033 logs, 1034 reference data, 1035 DSM
// wizard, 1036 events, 1633 macros, and the frame's 1298 user profiles).
// Each tool registers its launcher when it is built; a command with no
// launcher is disabled, never an empty dialog. GUI thread only.

#include <functional>
#include <map>
#include <string>
#include <vector>

class QWidget;

namespace nim::varnel {

class CVarnelClientDoc;

// What a tool's dialog is opened with.
struct ToolContext {
  QWidget* view = nullptr;
  CVarnelClientDoc* doc = nullptr;
  // 0 while the sync-engine page is the sheet's active page.
  int activePage = 0;
  // Column 0 of every row of the two lists, in row order.
  std::vector<std::string> seNames;
  std::vector<std::string> dsmNames;
};

class ToolLaunchers {
 public:
  using Launcher = std::function<void(const ToolContext&)>;

  // The process's table.
  static ToolLaunchers& Instance();

  void Register(int command, Launcher launcher);
  void Unregister(int command);
  bool Has(int command) const;
  // Opens the command's dialog; false when no launcher is registered.
  bool Launch(int command, const ToolContext& context) const;

 private:
  std::map<int, Launcher> launchers_;
};

}  // namespace nim::varnel
