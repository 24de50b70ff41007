#pragma once
// Where driver plug-ins are found. A configuration names its driver in the
// form the site wrote it, often for the original platform ("trellum.dll",
// "Trellum.dll", "C:\Nimbrel\Trellum.dll"), or as this platform names it
// ("libtrellum.so", a bare "trellum", a path). All of these name the same
// plug-in: the file "lib<name>.so" (or "<name>.so"), whatever the letter
// case, in a driver folder.
//
// Driver folders, searched in this order: each folder of the environment
// variable NIMBREL_DRIVER_PATH (colon-separated), then the folder of the
// running program, where the build and the installation put every program
// and plug-in. A name with a folder of this platform ("/opt/x/libd.so",
// "drivers/libd.so") is looked up in that folder only.

#include <string>
#include <vector>

#include "layout/layout.h"

namespace nim::protocol {

constexpr const char* kDriverPathVariable = "NIMBREL_DRIVER_PATH";

// The folder of the running program, which is also the last driver folder.
inline std::string ExecutableFolder() { return nim::layout::ProgramsFolder(); }

// The driver folders, in search order.
std::vector<std::string> DriverFolders();

// The plug-in file a configured driver name stands for; empty when no
// driver folder holds one.
std::string FindDriverFile(const std::string& configured);

}  // namespace nim::protocol
