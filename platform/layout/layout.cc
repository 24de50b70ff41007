/*
 * Derives the installation root from the running program's folder and an environment variable.
 * InstallationRootFor works on the text of the paths alone and never looks at the disk; settings,
 * data and logs all answer that one root, worked out anew on each call.
 */
#include "layout/layout.h"

#include <cstdlib>

#include "process/program_folder.h"

namespace nim::layout {
namespace {

// Stops at one character, so "/" stays the root folder instead of becoming empty.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string ProgramsFolder() { return nim::process::ExecutableFolder(); }

std::string InstallationRootFor(const std::string& programs_folder, const char* home) {
  if (home != nullptr && home[0] != '\0') return WithoutTrailingSlashes(home);
  const std::string programs = WithoutTrailingSlashes(programs_folder);
  const size_t slash = programs.rfind('/');
  const std::string name = slash == std::string::npos ? programs : programs.substr(slash + 1);
  if (name != "bin") return programs;
  if (slash == std::string::npos) return ".";
  // "/bin" has its only slash at 0, where substr would give an empty path.
  return slash == 0 ? "/" : programs.substr(0, slash);
}

std::string InstallationRoot() { return InstallationRootFor(ProgramsFolder(), std::getenv(kHomeVariable)); }

std::string SettingsFolder() { return InstallationRoot(); }

std::string DataFolder() { return InstallationRoot(); }

std::string LogFolder() { return InstallationRoot(); }

}  // namespace nim::layout
