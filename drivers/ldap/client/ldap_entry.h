#pragma once
// One directory entry to be written: its DN, the definition of its type and
// the attribute values to write (one value per attribute, names compared
// without regard to case).

#include <map>
#include <string>

#include "driver/object_definition.h"
#include "text/ascii_case.h"

namespace nim::ldap {

class LDAPEntry {
 public:
  using ValueMap = LDAPValueMap;

  explicit LDAPEntry(const LDAPObjectDef* definition) : definition_(definition) {}

  const LDAPObjectDef* GetObjectDef() const { return definition_; }
  const std::string& GetDN() const { return dn_; }
  void SetDN(const std::string& dn) { dn_ = dn; }

  // Adds the value unless the attribute already has one; always true.
  bool AddValue(const std::string& name, const std::string& value);
  // The modification map; with classes, "objectclass" holding the class
  // chain joined by "," is added to it when it is not there yet.
  ValueMap& GetModifications(bool with_classes);
  ValueMap& Attributes() { return attributes_; }

 private:
  const LDAPObjectDef* definition_;  // not owned
  ValueMap attributes_;
  ValueMap modifications_;
  std::string dn_;
};

}  // namespace nim::ldap
