#pragma once
// String ids of the directory driver's messages (texts in ldap_messages.cc).

namespace nim::ldap_msg {

enum : int {
  IDS_DISCONNECTED_OPERATION = 10101,
  IDS_NO_ATTRIBUTES = 10104,
  IDS_DELETE_EMPTY_DN = 10110,
  IDS_OBJECT_EXISTS = 10120,
};

// Makes sure the driver's string table is registered; the table joins the
// process's tables while the driver is loaded.
void RegisterDriverTexts();

}  // namespace nim::ldap_msg
