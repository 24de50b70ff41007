#pragma once
// Holds the wait cursor for a command's whole run, whichever way it ends.
// `View` is any of the commands' views with WaitCursor(bool).

namespace nim::varnel {

template <typename View>
class WaitCursorScope {
 public:
  explicit WaitCursorScope(View& view) : view_(view) { view_.WaitCursor(true); }
  ~WaitCursorScope() { view_.WaitCursor(false); }
  WaitCursorScope(const WaitCursorScope&) = delete;
  WaitCursorScope& operator=(const WaitCursorScope&) = delete;

 private:
  View& view_;
};

}  // namespace nim::varnel
