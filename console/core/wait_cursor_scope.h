#pragma once
// Holds the wait cursor for a scope's whole run, whichever way it ends: the
// application's own cursor, or a port's (a view's or a page's) so that the
// logic without widgets can ask for it and tests can see it.

#include <functional>
#include <utility>

namespace nim::varnel {

// The application's override cursor: true stacks the wait cursor, false
// takes one back.
void ShowAppWaitCursor(bool on);

class WaitCursorScope {
 public:
  // The application's override cursor.
  WaitCursorScope();
  // Through a port, called with true and at the end with false; an empty
  // port shows nothing.
  explicit WaitCursorScope(std::function<void(bool)> cursor) : cursor_(std::move(cursor)) {
    if (cursor_) cursor_(true);
  }
  // Through a view with WaitCursor(bool).
  template <typename View, typename = decltype(std::declval<View&>().WaitCursor(true))>
  explicit WaitCursorScope(View& view) : WaitCursorScope([&view](bool on) { view.WaitCursor(on); }) {}
  ~WaitCursorScope() {
    if (cursor_) cursor_(false);
  }
  WaitCursorScope(const WaitCursorScope&) = delete;
  WaitCursorScope& operator=(const WaitCursorScope&) = delete;

 private:
  std::function<void(bool)> cursor_;
};

}  // namespace nim::varnel
