#pragma once
// String ids of the administration service's texts (the table is in
// admin_messages.cc).

namespace nim::admin {

enum AdminTextId : int {
  IDS_DATABASE_ERROR = 24002,
  IDS_DATABASE_MEMORY = 24003,
  IDS_DATABASE_UNKNOWN = 24004,
  IDS_PROFILES_UNREADABLE = 24080,
  IDS_PROFILES_UNWRITABLE = 24081,
  IDS_DATABASE_MISSING = 24083,
};

// Joins the service's texts to the process's string tables (once).
void RegisterAdminTexts();

}  // namespace nim::admin
