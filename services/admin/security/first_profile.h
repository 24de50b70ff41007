#pragma once
// The install step's first console profile, so that a new site has an
// operator who can log in and add the others.

#include <ostream>
#include <string>
#include <vector>

namespace nim::admin {

// The rights of a rights file: one per line, blank lines and "\r" left out.
std::vector<std::string> ReadRightsText(const std::string& text);

// Adds the profile to table SEC of the database behind `connect` when the
// table holds none; refuses (false, reason in `report`) when it already
// holds profiles, the password is empty, or the write fails.
bool AddFirstProfile(const std::string& connect, const std::string& user, const std::string& password,
                     const std::vector<std::string>& rights, std::ostream& report);

}  // namespace nim::admin
