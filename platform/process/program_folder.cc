/*
 * Cuts the program's own name off the path that /proc/self/exe links to.
 */
#include "process/program_folder.h"

#include <unistd.h>

namespace nim::process {

std::string ExecutableFolder() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink cuts a long target without an error, so a full buffer counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return std::string();
  path.resize(static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  // /opt/app gives /opt, and /app gives / rather than nothing.
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace nim::process
