#pragma once
// Qt makes a runtime folder in the temporary folder ("runtime-<user>") when
// the session names none, and leaves it there. A test program that starts a
// QApplication holds one of these first: the session's folder is then one
// of the program's own, removed when the program ends.

#include <cstdlib>
#include <optional>

#include "support/temp_dir.h"

namespace nim::test {

class ScopedRuntimeDir {
 public:
  ScopedRuntimeDir() {
    const char* given = std::getenv("XDG_RUNTIME_DIR");
    if (given != nullptr && *given != '\0') return;
    dir_.emplace("runtime");
    setenv("XDG_RUNTIME_DIR", dir_->path().c_str(), 1);
  }
  ~ScopedRuntimeDir() {
    if (dir_) unsetenv("XDG_RUNTIME_DIR");
  }
  ScopedRuntimeDir(const ScopedRuntimeDir&) = delete;
  ScopedRuntimeDir& operator=(const ScopedRuntimeDir&) = delete;

 private:
  std::optional<TempDir> dir_;
};

}  // namespace nim::test
