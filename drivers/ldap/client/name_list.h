#pragma once
// Comma-separated lists of names in the driver's settings (class chains,
// sort attributes): items trimmed, empty items dropped.

#include <string>
#include <vector>

namespace nim::ldap::CCLDAP {

std::vector<std::string> SplitNameList(const std::string& text);

}  // namespace nim::ldap::CCLDAP
