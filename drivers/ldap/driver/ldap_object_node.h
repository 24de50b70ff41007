#pragma once
// The root of every change-node tree the directory driver builds: a list
// named after a top-level object type.

#include <string>

#include "protocol/change_node.h"

namespace nim::ldap {

class LDAPObjectNode : public nim::protocol::CNodeList {
 public:
  explicit LDAPObjectNode(const std::string& type_name) : nim::protocol::CNodeList(nullptr, type_name, nullptr, 0) {}
  ~LDAPObjectNode() override = default;
};

}  // namespace nim::ldap
