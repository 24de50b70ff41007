#pragma once
// The start-up's ports as the program answers them: the login dialog, the
// Loading and splash windows, pauses that keep windows painted, and the
// console's pictures from the program's resources.

#include <QPointer>
#include <memory>

#include "dib.h"
#include "startup_dlgs.h"
#include "varnel_client_app.h"

namespace nim::varnel {

// The picture of a resource number (170 splash and About, 128 toolbar,
// 168 sync-engine page, 1670 DSM wizard, 1632 login icon); an empty bitmap for an unknown number.
const CDib& ConsoleBitmap(int id);

// Pauses that repaint windows meanwhile but take no input, as the
// start-up's blocking waits do.
class GuiClock : public Clock {
 public:
  void Pause(std::chrono::milliseconds duration) override;
};

class QtLoginDialog : public LoginDialogPort {
 public:
  bool Run(LoginForm* form) override;
};

class QtStartupWindows : public StartupWindowsPort {
 public:
  ~QtStartupWindows() override;
  void OpenLoading() override;
  void CloseLoading() override;
  bool LoadingOpen() const override { return !loading_.isNull(); }
  void ShowSplash(Clock& clock, std::chrono::milliseconds shown) override;
  void SetWaitCursor(bool on) override;

 private:
  QPointer<CLoadingDlg> loading_;
};

}  // namespace nim::varnel
