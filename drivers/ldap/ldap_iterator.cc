/*
 * Walks directory objects in two stages: type names are first expanded into a list of DNs, and
 * each DN is read into a tree only when asked for. Reading, skipping and resetting share
 * position_. The driver lock is taken for each listing and each read, not for the whole walk, so
 * entries may vanish in between.
 */
#include "ldap_iterator.h"

#include <mutex>

#include "ldap_driver.h"
#include "ldap_messages.h"
#include "protocol/messenger.h"

void LDAPIterator::AddType(const std::string& type_name) {
  std::unique_lock<std::timed_mutex> lock(driver_->DriverLock(), driver_->CommandLockTimeout());
  if (!lock) {
    ConvertMessage(msg::MSG_ERROR, nim::ldap_msg::IDS_LOCK_TIMEOUT);
    return;
  }
  const std::vector<std::string> dns = driver_->ListDNs(type_name);
  dns_.insert(dns_.end(), dns.begin(), dns.end());
}

int LDAPIterator::ReadObject(CNode*& object) {
  // Entries deleted since they were listed give no tree and are passed over.
  for (; position_ < dns_.size(); ++position_) {
    std::unique_lock<std::timed_mutex> lock(driver_->DriverLock(), driver_->CommandLockTimeout());
    if (!lock) {
      ConvertMessage(msg::MSG_ERROR, nim::ldap_msg::IDS_LOCK_TIMEOUT);
      return 0;
    }
    // Returning from here leaves position_ on the entry just read, so the next call reads the same
    // one again until Skip() moves on.
    if (CNode* node = driver_->ReadObjectByDN(dns_[position_], nullptr)) {
      object = node;
      return 1;
    }
  }
  return 0;
}

int LDAPIterator::Skip() {
  if (position_ >= dns_.size()) return 0;
  ++position_;
  return 1;
}

int LDAPIterator::Reset() {
  if (position_ >= dns_.size()) return 0;
  position_ = 0;
  return 1;
}
