#pragma once
// The session code's optional trace file, apart from the DSM host's log:
// "ssh_busy_debug_<DSID>.txt" in the installation root. Every entry is
// dated and written by one open-append-close, so several loggers of one
// DSM can share the file.

#include <mutex>
#include <string>

namespace nim::pbx {

// suffix_ is guarded by mutex_, which also serialises this logger's writes.
class DebugLogger {
 public:
  // The file goes to `folder`, or to the installation root when it is
  // empty.
  explicit DebugLogger(const std::string& suffix, const std::string& folder = std::string());
  DebugLogger(const DebugLogger&) = delete;
  DebugLogger& operator=(const DebugLogger&) = delete;

  // Appends one entry; a logger without a suffix takes (and keeps) the
  // fallback. A file that cannot be opened gets nothing.
  void Write(const std::string& message, const std::string& fallbackSuffix = std::string());
  // The file the next entry goes to.
  std::string FilePath();

 private:
  std::string PathLocked() const;

  std::mutex mutex_;
  std::string suffix_;
  std::string folder_;
};

}  // namespace nim::pbx
