#pragma once
// The installation layout. Every program, plug-in and file shipped with them
// lives in the programs folder; the installation root holds what a site
// keeps: settings, data and logs. An installation puts the programs in
// "<root>/bin"; a build or a flat copy has them at its root.

#include <string>

namespace nim::layout {

// Names another installation root than the one the programs folder implies.
constexpr const char* kHomeVariable = "NIMBREL_HOME";

// The folder of the running program; empty when it cannot be read.
std::string ProgramsFolder();

// The root for programs in `programs_folder`, with `home` the value of
// NIMBREL_HOME (null or empty when unset): `home` when given, else the parent
// of a programs folder named "bin", else the programs folder itself.
std::string InstallationRootFor(const std::string& programs_folder, const char* home);

// The root of the running program's installation.
std::string InstallationRoot();

// Settings (INI files), data (databases) and logs are kept in the root.
std::string SettingsFolder();
std::string DataFolder();
std::string LogFolder();

}  // namespace nim::layout
