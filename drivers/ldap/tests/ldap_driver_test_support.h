#pragma once
// A directory driver for the tests: a private slapd under "o=test" with
// the types user (top-level, below ou=people), device (nested below a
// user), staff (top-level, container named by its ou attribute), line
// (below ou=pbx<korvid>,ou=lines), vomaxsub (below ou=vm) and the driver
// made in-process, connected to it.

#include <memory>
#include <string>
#include <vector>

#include "driver/ldap_driver.h"
#include "ldap_test_support.h"

namespace nim::test {

// The driver configuration for the slapd, with the test types.
std::unique_ptr<nim::protocol::CWinConfigEx> DriverConfig(const Slapd& slapd);

// A user node ("cn" and "sn" set) with the operation type given.
std::unique_ptr<ldap::LDAPObjectNode> UserNode(const std::string& cn, const std::string& sn,
                                         nim::protocol::NodeOpType op = nim::protocol::NODE_OP_NONE);

// Records what a driver notifies: message types, and frees what it is given.
class RecordingListener : public nim::protocol::DSProtocolListener {
 public:
  long NotifyProtocolMessage(nim::protocol::DSMessageType type, nim::protocol::DSProtocolStatus status, const void* lines,
                             nim::protocol::CContext* context) override;
  long NotifyProtocolMessage(nim::protocol::DSMessageType type, nim::protocol::DSProtocolStatus status, nim::protocol::CNode* node, nim::protocol::CContext* context) override;
  std::vector<int> Types() const;

 private:
  mutable std::mutex mutex_;
  std::vector<int> types_;  // guarded by mutex_
};

// True when ldapsearch finds the entry.
bool HasEntry(Slapd& slapd, const std::string& dn);

}  // namespace nim::test
