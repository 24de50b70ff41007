#pragma once
// Tolvin writes one start parameter of a wrapped service: the string value
// <param-name> under the service's key "Parameters", below
// SYSTEM\CurrentControlSet\Services in the registry. The service's key must
// exist; "Parameters" is made when missing.

#include <ostream>
#include <string>
#include <vector>

#include "registry/registry.h"

namespace nim::tolvin {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitNotWritten = 2;  // no such service key, or the write failed

// `args` are the command line's arguments after the program name: the
// service, the value's name and the value. Answers the exit code.
int RunTolvin(const std::vector<std::string>& args, registry::Registry& store, std::ostream& out);

}  // namespace nim::tolvin
