/*
 * Collects the values to write for an entry, where the first value given for a name stays and
 * later ones are ignored.
 */
#include "client/ldap_entry.h"

namespace nim::ldap {

bool LDAPEntry::AddValue(const std::string& name, const std::string& value) {
  modifications_.emplace(name, value);
  return true;
}

LDAPEntry::ValueMap& LDAPEntry::GetModifications(bool with_classes) {
  if (with_classes && definition_) modifications_.emplace("objectclass", definition_->ClassChainText());
  return modifications_;
}

}  // namespace nim::ldap
