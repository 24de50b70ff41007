/*
 * Keeps the operators' profiles in memory and in the database, and answers logins from the memory
 * copy. Loading turns each row into an entry through RowToProfile; saving goes back through
 * ProfileToRow. A change copies the list, edits the copy, writes it with SaveProfiles and only
 * then makes it the current list. change_lock_ is held over that whole sequence, lock_ only while
 * profiles_ is copied or replaced.
 */
#include "admin/security/security_mgr_impl.h"

#include <exception>
#include <utility>

#include "admin/admin_messages.h"
#include "admin/db/record_sets.h"
#include "admin/security/scrambler.h"
#include "protocol/messenger.h"

namespace nim::admin {

// For "a||b" the pieces start at 0, 2 and 3; the one at 2 has no length and is skipped, which
// leaves "a" and "b".
std::vector<std::string> SplitRights(const std::string& rights) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= rights.size()) {
    size_t end = rights.find('|', start);
    if (end == std::string::npos) end = rights.size();
    if (end > start) pieces.push_back(rights.substr(start, end - start));
    // Stepping past the separator also ends the loop: after the last piece start is size + 1.
    start = end + 1;
  }
  return pieces;
}

// An empty right does not survive the round trip: "a", "" and "b" are joined to "a||b", which
// SplitRights reads back as two rights.
std::string JoinRights(const std::vector<std::string>& rights) {
  std::string joined;
  for (size_t i = 0; i < rights.size(); ++i) {
    if (i != 0) joined += '|';
    joined += rights[i];
  }
  return joined;
}

// Each field gets a fresh scrambler, so it can be read back without the other two. RowToProfile
// must keep the same field order.
BinDatRow ProfileToRow(const UserProfileEntry& profile) {
  return BinDatRow{ScrambleField(profile.user), ScrambleField(profile.password_hash), ScrambleField(profile.rights)};
}

UserProfileEntry RowToProfile(const BinDatRow& row, int iterations) {
  UserProfileEntry profile{ScrambleField(row.USEC), ScrambleField(row.PSEC), ScrambleField(row.RSEC)};
  // Only the entry in memory gets the hash; the row keeps its old content until the next
  // SaveProfiles writes the whole list.
  if (!IsPasswordHash(profile.password_hash)) profile.password_hash = HashPassword(profile.password_hash, iterations);
  return profile;
}

SecurityMgr_impl::SecurityMgr_impl(std::string connect, int iterations)
    : connect_(std::move(connect)), iterations_(iterations) {
  // The texts are registered first because the load may already report IDS_PROFILES_UNREADABLE.
  RegisterAdminTexts();
  LoadProfiles();
}

bool SecurityMgr_impl::LoadProfiles() {
  // Held from the read to the assignment; otherwise a change saved in between would be overwritten
  // in memory by the older rows.
  std::lock_guard<std::mutex> change(change_lock_);
  std::vector<UserProfileEntry> loaded;
  bool read = false;
  try {
    CBinDat table(connect_);
    for (const BinDatRow& row : table.Select()) loaded.push_back(RowToProfile(row, iterations_));
    read = true;
  } catch (const std::exception&) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, IDS_PROFILES_UNREADABLE);
    // Drops the rows read before the failure. The list held so far is replaced too, so after a
    // failed load no login succeeds.
    loaded.clear();
  }
  std::lock_guard<std::mutex> lock(lock_);
  profiles_ = std::move(loaded);
  return read;
}

std::vector<UserProfileEntry> SecurityMgr_impl::profiles() {
  std::lock_guard<std::mutex> lock(lock_);
  return profiles_;
}

// Takes no lock and leaves profiles_ alone: addUserProfile and removeUserProfile call it with
// change_lock_ held and replace the list themselves once it returns true.
bool SecurityMgr_impl::SaveProfiles(const std::vector<UserProfileEntry>& profiles) {
  try {
    std::vector<BinDatRow> rows;
    rows.reserve(profiles.size());
    for (const UserProfileEntry& profile : profiles) rows.push_back(ProfileToRow(profile));
    CBinDat table(connect_);
    table.Replace({}, rows);
    return true;
  } catch (const std::exception&) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, IDS_PROFILES_UNWRITABLE);
  }
  return false;
}

// The profile is both input and output: name and password come in, the rights go out. A refused
// login leaves it unchanged.
CORBA::Boolean SecurityMgr_impl::login(Nim::UserProfile& profile) {
  const std::string user(profile.user.in());
  const std::string password(profile.pwd.in());
  // Hashing takes a while: the check runs on a copy, outside the lock.
  for (const UserProfileEntry& stored : profiles()) {
    // The name is compared first, so a hash is derived only for entries of this user.
    if (stored.user != user || !VerifyPassword(password, stored.password_hash)) continue;
    const std::vector<std::string> rights = SplitRights(stored.rights);
    profile.rights.length(static_cast<CORBA::ULong>(rights.size()));
    for (size_t i = 0; i < rights.size(); ++i) profile.rights[static_cast<CORBA::ULong>(i)] = rights[i].c_str();
    profile.bDirty = false;
    profile.bDeleted = false;
    return true;
  }
  return false;
}

// Adds a user or updates the one with the same name. The rights are replaced each time; an empty
// password keeps the stored hash.
CORBA::Boolean SecurityMgr_impl::addUserProfile(const Nim::UserProfile& profile) {
  const std::string user(profile.user.in());
  const std::string password(profile.pwd.in());
  std::vector<std::string> rights;
  for (CORBA::ULong i = 0; i < profile.rights.length(); ++i) rights.emplace_back(profile.rights[i].in());

  // The change is made on a copy, so a failed rewrite leaves memory and table alike.
  std::lock_guard<std::mutex> change(change_lock_);
  std::vector<UserProfileEntry> changed = profiles();
  UserProfileEntry* entry = nullptr;
  for (UserProfileEntry& stored : changed) {
    if (stored.user == user) entry = &stored;
  }
  if (entry == nullptr) {
    // The console sends back listed profiles without passwords; a new user needs one.
    if (password.empty()) return false;
    changed.push_back(UserProfileEntry{user, std::string(), std::string()});
    // The pointer is taken after push_back, which may move the entries; nothing is added after
    // this.
    entry = &changed.back();
  }
  if (!password.empty()) {
    entry->password_hash = HashPassword(password, iterations_);
    // A failed hash ends the call before anything is written, so the old password stays valid.
    if (entry->password_hash.empty()) return false;
  }
  entry->rights = JoinRights(rights);
  if (!SaveProfiles(changed)) return false;
  // profiles() above has released lock_ again, so taking this non-recursive mutex here cannot
  // block on itself.
  std::lock_guard<std::mutex> lock(lock_);
  profiles_ = std::move(changed);
  return true;
}

CORBA::Boolean SecurityMgr_impl::removeUserProfile(const Nim::UserProfile& profile) {
  const std::string user(profile.user.in());
  std::lock_guard<std::mutex> change(change_lock_);
  std::vector<UserProfileEntry> changed = profiles();
  for (auto it = changed.begin(); it != changed.end(); ++it) {
    if (it->user != user) continue;
    // The erase makes the iterator invalid, so each path from here returns instead of going round
    // the loop again.
    changed.erase(it);
    if (!SaveProfiles(changed)) return false;
    std::lock_guard<std::mutex> lock(lock_);
    profiles_ = std::move(changed);
    return true;
  }
  return false;
}

// The _var owns the sequence while it is filled and frees it if an exception is thrown; _retn then
// hands it to the caller.
Nim::UserProfileSeq* SecurityMgr_impl::listProfiles() {
  const std::vector<UserProfileEntry> held = profiles();
  Nim::UserProfileSeq_var list = new Nim::UserProfileSeq;
  list->length(static_cast<CORBA::ULong>(held.size()));
  for (size_t i = 0; i < held.size(); ++i) {
    Nim::UserProfile& out = list[static_cast<CORBA::ULong>(i)];
    out.user = held[i].user.c_str();
    // Neither password nor hash leaves the service. Sent back to addUserProfile, this empty text
    // means that the password is unchanged.
    out.pwd = "";
    const std::vector<std::string> rights = SplitRights(held[i].rights);
    out.rights.length(static_cast<CORBA::ULong>(rights.size()));
    for (size_t r = 0; r < rights.size(); ++r) out.rights[static_cast<CORBA::ULong>(r)] = rights[r].c_str();
    out.bDirty = false;
    out.bDeleted = false;
  }
  return list._retn();
}

}  // namespace nim::admin
