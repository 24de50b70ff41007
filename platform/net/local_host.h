#pragma once
// Whether a host names this computer: the loopback addresses, "localhost",
// this computer's name, or a name or address that resolves to one of its
// interfaces' addresses.

#include <string>

namespace nim::net {

// An empty host counts as this computer. A name that cannot be resolved
// does not.
bool IsThisComputer(const std::string& host);

}  // namespace nim::net
