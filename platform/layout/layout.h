#pragma once
// The installation layout: every program sits in one programs folder; the
// installation's own files (registrations, data) sit in its root.

#include <string>

namespace nim::layout {

// The folder of the running program, where every program of the system is.
std::string ProgramsFolder();

// NIMBREL_HOME when it is set and not empty, else the programs folder.
std::string InstallationRoot();

}  // namespace nim::layout
