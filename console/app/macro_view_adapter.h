#pragma once
// The main view as the macro runner sees it: the two pages' lists, and the
// page commands run through the view's own handlers. The DSM commands are
// those of CDSMCommandHandlers; the sync-engine page's Activate and
// Shutdown run through the two functions below, set by whoever builds that
// page's handlers. While one is not set, an item that needs it fails with
// kNoEngineCommands.

#include <functional>

#include "macro_view.h"

namespace nim::varnel {

class CDSMCommandHandlers;
class CGWClientView;

class CViewMacroAdapter : public MacroView {
 public:
  static constexpr const char* kNoEngineCommands =
      "Activate and Shutdown of a Sync. Engine are not available in this console: the item was not run.";

  // Both must outlive the adapter.
  CViewMacroAdapter(CGWClientView* view, CDSMCommandHandlers* dsmHandlers);

  // The sync-engine page's commands on its selected row: true when the
  // command ran and succeeded.
  std::function<bool()> activateSE;
  std::function<bool()> shutdownSE;

  std::vector<std::string> RowNames(MacroPage page) override;
  std::string StatusText(MacroPage page, int row) override;
  void SelectRows(MacroPage page, const std::vector<int>& rows) override;
  bool Invoke(MacroCommand command, std::string* failure) override;
  // Sync and Detach check DSM.LIFE.SYNC and DSM.LIFE.DETACH through the
  // DSM commands, as their buttons do.
  Nim::DeviceMgr_ptr CheckedDeviceMgr(MacroCommand command) override;

 private:
  CGWClientView* view_;
  CDSMCommandHandlers* dsm_;
};

}  // namespace nim::varnel
