#pragma once
// The folder of the running program, where the build and the installation
// put every program, plug-in and file shipped beside them.

#include <string>

namespace nim::process {

// Read from /proc/self/exe; empty when it cannot be read.
std::string ExecutableFolder();

}  // namespace nim::process
