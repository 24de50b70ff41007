#pragma once
// The console's CallWaiter: while a click's remote call runs on its own
// thread, the window's thread goes on handling events under the wait
// cursor. A call that takes longer than a moment shows "Please Wait", whose
// "Stop Waiting" (or Esc) gives the window back at once. Meanwhile every
// other click and key is held back, so that no second command starts under
// the first, except a Quit: the Quit button or closing the main window ends
// the wait and the console at once, whatever the call does.

#include <chrono>
#include <functional>
#include <memory>

#include "remote_call.h"

class QWidget;

namespace nim::varnel {

class CCallWaitDlg;
class BlockedCloseFilter;

// The dynamic property that marks the console's Quit: on the main window
// (its close) and on the Quit button.
constexpr const char* kQuitsConsole = "quitsConsole";

class QtCallWaiter : public CallWaiter {
 public:
  // How long a call may take before the box shows.
  std::chrono::milliseconds quiet{200};
  // Called once the box shows (tests answer it there).
  std::function<void(CCallWaitDlg&)> onShown;
  // What a Quit does once the wait gave up the call: closes the windows
  // marked kQuitsConsole and ends the event loops.
  std::function<void()> quit;

  bool Wait(const std::string& what, OffThreadCall& call) override;
};

// Installs a QtCallWaiter for the process for the life of this object, and
// hears the window system's close of a marked window that a modal dialog
// blocks (which Qt would drop): it quits the console.
class ScopedCallWaiter {
 public:
  ScopedCallWaiter();
  ~ScopedCallWaiter();
  ScopedCallWaiter(const ScopedCallWaiter&) = delete;
  ScopedCallWaiter& operator=(const ScopedCallWaiter&) = delete;
  QtCallWaiter& waiter() { return waiter_; }

 private:
  QtCallWaiter waiter_;
  std::unique_ptr<BlockedCloseFilter> blockedClose_;
};

// Closes the windows marked kQuitsConsole and ends the event loops.
void QuitConsole();

// Runs the Cancel of every open dialog marked kAsksBeforeQuit; false when one of them
// stayed open (its save refused), and the console is not to quit.
bool CancelDialogsBeforeQuit();

// True when a window other than `main` is shown (a dialog, a message box).
bool OtherWindowsOpen(const QWidget* main);
// The main window closed: when anything else is open or waited for, the
// console quits over it (no more calls, no more boxes, every dialog ended).
void QuitConsoleOverOpenWindows(const QWidget* main);

}  // namespace nim::varnel
