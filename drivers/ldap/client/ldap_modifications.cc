/*
 * Builds the null-terminated LDAPMod array the library expects from copies of the caller's texts.
 * The array points into this object, so it must not outlive the list, and another call to get may
 * invalidate it.
 */
#include "client/ldap_modifications.h"

namespace nim::ldap::CCLDAP {

ModificationList::~ModificationList() = default;

void ModificationList::Add(int op, const std::string& attribute, const std::vector<std::string>& values) {
  items_.emplace_back();
  Item& item = items_.back();
  item.attribute = attribute;
  for (const auto& v : values) {
    item.texts.push_back(v);
    std::string& text = item.texts.back();
    item.values.push_back(berval{static_cast<ber_len_t>(text.size()), text.data()});
  }
  // The pointers are taken once every value is in place: the vector does not move afterwards.
  for (auto& value : item.values) item.pointers.push_back(&value);
  item.pointers.push_back(nullptr);
  item.mod.mod_op = op | LDAP_MOD_BVALUES;
  item.mod.mod_type = const_cast<char*>(item.attribute.c_str());
  // A null value list is how LDAP is told to delete or replace away the whole attribute.
  item.mod.mod_bvalues = values.empty() ? nullptr : item.pointers.data();
  mods_.push_back(&item.mod);
}

LDAPMod** ModificationList::get() {
  terminated_.assign(mods_.begin(), mods_.end());
  terminated_.push_back(nullptr);
  return terminated_.data();
}

}  // namespace nim::ldap::CCLDAP
