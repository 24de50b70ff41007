#pragma once
// Whether a host names this computer: the loopback addresses, "localhost",
// this computer's name, or a name or address that resolves to one of its
// interfaces' addresses. The trigger agent service and its database can
// only be controlled on the computer they run on.

#include <string>

namespace nim::varnel {

// An empty host counts as this computer. A name that cannot be resolved
// does not.
bool IsThisComputer(const std::string& host);

}  // namespace nim::varnel
