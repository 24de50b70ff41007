#pragma once
// How the unified-messaging driver reads the shared object definitions and
// class mapping: each type has one object class (the text after the last
// "," of ClassChain), none of the directory driver's switches, [Classes]
// Class1, Class2 ... until the first empty value, and one matching class is
// enough to recognise an entry's type.

#include "driver/class_mapping.h"

namespace nim::um {

inline nim::ldap::ClassMapping::LoadOptions UmMappingOptions() {
  nim::ldap::ClassMapping::LoadOptions options;
  options.classes_until_empty = true;
  options.match_threshold = 1;
  options.definition.last_class_only = true;
  options.definition.driver_switches = false;
  return options;
}

}  // namespace nim::um
