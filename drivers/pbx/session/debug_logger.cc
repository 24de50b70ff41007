/*
 * Appends dated trace entries to a text file whose name carries a suffix, with one mutex held for
 * both the path and the write.
 */
#include "session/debug_logger.h"

#include <ctime>
#include <fstream>

#include "layout/layout.h"

namespace nim::pbx {

DebugLogger::DebugLogger(const std::string& suffix, const std::string& folder) : suffix_(suffix), folder_(folder) {}

// Callers hold mutex_, which is not recursive: locking it again here would deadlock.
std::string DebugLogger::PathLocked() const {
  const std::string folder = folder_.empty() ? nim::layout::InstallationRoot() : folder_;
  return folder + "/ssh_busy_debug_" + suffix_ + ".txt";
}

std::string DebugLogger::FilePath() {
  std::lock_guard<std::mutex> lock(mutex_);
  return PathLocked();
}

void DebugLogger::Write(const std::string& message, const std::string& fallbackSuffix) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (suffix_.empty()) suffix_ = fallbackSuffix;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[128];
  // strftime returns zero when the text does not fit and leaves the buffer undefined, so the date
  // becomes an empty string.
  if (std::strftime(date, sizeof date, "%A, %B %d, %Y  %I:%M:%S %p", &local) == 0) date[0] = '\0';
  std::ofstream file(PathLocked(), std::ios::binary | std::ios::app);
  if (!file) return;
  // The entry's line ends are written as the text files of the original
  // platform have them.
  file << date << "   " << message << " \r\n\r\n\r\n";
}

}  // namespace nim::pbx
