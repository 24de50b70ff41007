#pragma once
// The modification array the directory library's add and modify calls
// take, built from values that this object keeps alive. Values are sent as
// binary values, so a value may hold any byte, zero included.

#include <deque>
#include <string>
#include <vector>

#include <ldap.h>

namespace nim::ldap::CCLDAP {

class ModificationList {
 public:
  ModificationList() = default;
  ModificationList(const ModificationList&) = delete;
  ModificationList& operator=(const ModificationList&) = delete;
  ~ModificationList();

  // op is LDAP_MOD_ADD, LDAP_MOD_REPLACE or LDAP_MOD_DELETE; a replace or
  // delete without values removes the attribute.
  void Add(int op, const std::string& attribute, const std::vector<std::string>& values);
  bool empty() const { return mods_.empty(); }
  // Null-terminated; valid until the list changes or goes away.
  LDAPMod** get();

 private:
  struct Item {
    std::string attribute;
    std::deque<std::string> texts;
    std::vector<berval> values;
    std::vector<berval*> pointers;
    LDAPMod mod{};
  };
  std::deque<Item> items_;
  std::vector<LDAPMod*> mods_;
  std::vector<LDAPMod*> terminated_;
};

}  // namespace nim::ldap::CCLDAP
