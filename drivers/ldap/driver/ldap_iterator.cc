#include "driver/ldap_iterator.h"

#include <mutex>

#include "client/ldap_result_code.h"
#include "driver/ldap_messages.h"
#include "protocol/messenger.h"

using nim::protocol::CNode;
using nim::protocol::ConvertMessage;
using nim::protocol::DSE_COMMAND;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSProtocolException;
namespace msg = nim::protocol::msg;

namespace nim::ldap {

namespace {

// A read that cannot get at the directory fails the synchronisation rather
// than ending it early, which would look like a complete one.
std::unique_lock<std::timed_mutex> LockForRead(DirectoryReader* driver) {
  std::unique_lock<std::timed_mutex> lock(driver->ReaderLock(), driver->ReaderLockTimeout());
  if (!lock) {
    const std::string text = nim::ldap::messages::FormatText(nim::ldap::messages::IDS_LOCK_TIMEOUT);
    ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
    DSProtocolException::Throw(driver->ReaderProtocol(), DSE_COMMAND, text.c_str());
  }
  return lock;
}

}  // namespace

void LDAPIterator::AddType(const std::string& type_name) {
  const auto lock = LockForRead(driver_);
  const std::vector<std::string> dns = driver_->ListDNs(type_name);
  dns_.insert(dns_.end(), dns.begin(), dns.end());
}

int LDAPIterator::ReadObject(CNode*& object) {
  // Entries deleted since they were listed give no tree and are passed
  // over; so are entries that match no type. A lost server is thrown, so
  // that the host reconnects once and reads the entry again.
  for (; position_ < dns_.size(); ++position_) {
    const auto lock = LockForRead(driver_);
    int code = 0;
    if (CNode* node = driver_->ReadNode(dns_[position_], &code)) {
      object = node;
      return 1;
    }
    if (CCLDAP::IsConnectionLost(code)) {
      DSProtocolException::Throw(driver_->ReaderProtocol(), DSE_CONNECTION, ("Cannot read " + dns_[position_]).c_str());
    }
  }
  return 0;
}

int LDAPIterator::Skip() {
  if (position_ >= dns_.size()) return 0;
  ++position_;
  // Nonzero only while entries remain, so that the host marks the object
  // it just read as the last one instead of sending it again.
  return position_ < dns_.size() ? 1 : 0;
}

int LDAPIterator::Reset() {
  if (position_ >= dns_.size()) return 0;
  position_ = 0;
  return 1;
}

}  // namespace nim::ldap
