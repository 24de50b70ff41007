#pragma once
// The driver's commands for korvathVectorCall nodes: QUERY, and ADD (1),
// MODIFY (2) and DELETED (3), which turn the change-node form into the
// directory's vector entries through ZQMVectors::VectorStore.
//
// Threads: Run takes the driver lock (with its own, shorter bound) for the
// whole command; the driver's stores are used only under it.

#include <chrono>
#include <string>

#include "protocol/ds_protocol.h"

namespace nim::ldap {

class LDAPDriver;

class VectorCommands {
 public:
  // The driver owns this object and outlives it.
  explicit VectorCommands(LDAPDriver& driver) : driver_(driver) {}

  nim::protocol::DSProtocolResult Run(const std::string& op, nim::protocol::CNode* node, nim::protocol::CNode*& result, nim::protocol::CContext& context);
  void SetLockTimeout(std::chrono::milliseconds timeout) { lock_timeout_ = timeout; }

 private:
  // The caller holds the driver lock.
  nim::protocol::DSProtocolResult Update(nim::protocol::CNode* node, int operation, nim::protocol::CContext& context);

  LDAPDriver& driver_;
  std::chrono::milliseconds lock_timeout_{std::chrono::seconds(30)};
};

}  // namespace nim::ldap
