#pragma once
// The wait cursor for the length of a command, through the page's port (an
// empty port shows nothing).

#include <functional>

namespace nim::varnel {

class ScopedWaitCursor {
 public:
  explicit ScopedWaitCursor(const std::function<void(bool)>& cursor) : cursor_(cursor) {
    if (cursor_) cursor_(true);
  }
  ~ScopedWaitCursor() {
    if (cursor_) cursor_(false);
  }
  ScopedWaitCursor(const ScopedWaitCursor&) = delete;
  ScopedWaitCursor& operator=(const ScopedWaitCursor&) = delete;

 private:
  const std::function<void(bool)>& cursor_;
};

}  // namespace nim::varnel
