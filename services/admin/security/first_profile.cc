/*
 * Turns a rights text into a list and stores one profile through a short-lived SecurityMgr_impl.
 * The checks come before the write because addUserProfile rewrites the whole table and would also
 * update an existing user. Each refusal gives its reason in the report.
 */
#include "admin/security/first_profile.h"

#include <sstream>

#include "admin/security/security_mgr_impl.h"

namespace nim::admin {

std::vector<std::string> ReadRightsText(const std::string& text) {
  std::vector<std::string> rights;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // getline cuts only the "\n", so the "\r" goes before the empty test: "a\r\n\r\nb" gives "a"
    // and "b".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) rights.push_back(line);
  }
  return rights;
}

bool AddFirstProfile(const std::string& connect, const std::string& user, const std::string& password,
                     const std::vector<std::string>& rights, std::ostream& report) {
  if (user.empty() || password.empty()) {
    report << "a first profile needs a user name and a password\n";
    return false;
  }
  SecurityMgr_impl profiles(connect);
  // The constructor has loaded once but drops the result. Without this check a failed read would
  // pass for an empty table, and the write below would replace its rows.
  if (!profiles.LoadProfiles()) {
    report << "cannot read the user profiles\n";
    return false;
  }
  if (!profiles.profiles().empty()) {
    report << "the database already has user profiles; add further ones from the console\n";
    return false;
  }
  Nim::UserProfile profile;
  profile.user = user.c_str();
  profile.pwd = password.c_str();
  profile.rights.length(static_cast<CORBA::ULong>(rights.size()));
  for (size_t i = 0; i < rights.size(); ++i) profile.rights[static_cast<CORBA::ULong>(i)] = rights[i].c_str();
  profile.bDirty = false;
  profile.bDeleted = false;
  if (!profiles.addUserProfile(profile)) {
    report << "cannot write the first user profile\n";
    return false;
  }
  report << "user profile \"" << user << "\" added\n";
  return true;
}

}  // namespace nim::admin
