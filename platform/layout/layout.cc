#include "layout/layout.h"

#include <cstdlib>

#include "process/program_folder.h"

namespace nim::layout {

std::string ProgramsFolder() { return process::ExecutableFolder(); }

std::string InstallationRoot() {
  const char* home = std::getenv("NIMBREL_HOME");
  if (home != nullptr && home[0] != '\0') return home;
  return ProgramsFolder();
}

}  // namespace nim::layout
