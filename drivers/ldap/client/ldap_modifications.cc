#include "client/ldap_modifications.h"

namespace nim::ldap::CCLDAP {

ModificationList::~ModificationList() = default;

void ModificationList::Add(int op, const std::string& attribute, const std::vector<std::string>& values) {
  items_.emplace_back();
  Item& item = items_.back();
  item.attribute = attribute;
  for (const auto& v : values) {
    item.texts.push_back(v);
    item.values.push_back(const_cast<char*>(item.texts.back().c_str()));
  }
  item.values.push_back(nullptr);
  item.mod.mod_op = op;
  item.mod.mod_type = const_cast<char*>(item.attribute.c_str());
  item.mod.mod_values = values.empty() ? nullptr : item.values.data();
  mods_.push_back(&item.mod);
}

LDAPMod** ModificationList::get() {
  terminated_.assign(mods_.begin(), mods_.end());
  terminated_.push_back(nullptr);
  return terminated_.data();
}

}  // namespace nim::ldap::CCLDAP
