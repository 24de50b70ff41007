#pragma once
// SecurityMgr_impl: the console operators' profiles (user, password, rights),
// held in memory in the order of table SEC and rewritten there whole after
// every change. Passwords are kept only as salted hashes and never handed
// out; every stored field is scrambled.
//
// The ORB serves its operations on several threads at once: lock_ guards
// profiles_, and change_lock_ keeps one change (its table rewrite included)
// at a time, so that two changes never rewrite the table from the same old
// list. A login checks the password outside both locks.

#include <mutex>
#include <string>
#include <vector>

#include "admin/admin_idl.h"
#include "admin/db/record_set.h"
#include "admin/db/record_sets.h"
#include "admin/security/password_hash.h"

namespace nim::admin {

struct UserProfileEntry {
  std::string user;
  std::string password_hash;  // the stored form (password_hash.h)
  std::string rights;         // joined with "|"
};

// The rights of a rights text: the pieces between "|", empty ones left out.
std::vector<std::string> SplitRights(const std::string& rights);
std::string JoinRights(const std::vector<std::string>& rights);

// One SEC row from a profile and back; a password field without the hash
// marker is a plain password of older rows and is hashed when read.
BinDatRow ProfileToRow(const UserProfileEntry& profile);
UserProfileEntry RowToProfile(const BinDatRow& row, int iterations);

class SecurityMgr_impl : public POA_Nim::SecurityMgr {
 public:
  // Loads the profiles; a table that cannot be read gives an empty list.
  explicit SecurityMgr_impl(std::string connect = AdminConnectString(),
                            int iterations = kDefaultPasswordIterations);

  CORBA::Boolean login(Nim::UserProfile& profile) override;
  CORBA::Boolean addUserProfile(const Nim::UserProfile& profile) override;
  CORBA::Boolean removeUserProfile(const Nim::UserProfile& profile) override;
  Nim::UserProfileSeq* listProfiles() override;

  // Reads every row of SEC into the list; false (logged) on a failure.
  bool LoadProfiles();
  // Replaces the rows of SEC by `profiles` in one transaction; false
  // (logged) when that fails, and the previous rows stay.
  bool SaveProfiles(const std::vector<UserProfileEntry>& profiles);

  // A copy of the profiles, in table order.
  std::vector<UserProfileEntry> profiles();

 private:
  std::string connect_;
  int iterations_;
  std::mutex change_lock_;  // taken before lock_
  std::mutex lock_;
  std::vector<UserProfileEntry> profiles_;  // guarded by lock_
};

}  // namespace nim::admin
