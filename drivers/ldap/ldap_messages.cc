#include "ldap_messages.h"

#include "protocol/string_table.h"

namespace nim::ldap_msg {

void RegisterDriverTexts() {
  static const StringTableEntry kTexts[] = {
      {IDS_DISCONNECTED_OPERATION, "Attempt to perform operation in disconnected state failed."},
      {IDS_NO_ATTRIBUTES, "No attributes were defined - operation failed"},
      {IDS_DELETE_EMPTY_DN, "An attempt to delete the object with empty DN."},
      {IDS_OBJECT_EXISTS, "Gateway DSM cannot add the object: Object %s already exists "},
  };
  // Registered on first use rather than by a static object: this code sits
  // in a static library, whose unreferenced objects the linker would drop.
  static const StringTableRegistration registration("Trellum", kTexts);
  (void)registration;
}

}  // namespace nim::ldap_msg
