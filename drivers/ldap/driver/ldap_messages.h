#pragma once
// String ids of the directory driver's messages (texts in ldap_messages.cc).

#include <cstdarg>
#include <string>

namespace nim::ldap::messages {

enum : int {
  IDS_SOCKETS_FAILED = 101,
  IDS_NO_CLASS_DEFINITION = 10001,
  IDS_NO_ROOT = 10002,
  IDS_NO_DN_ATTRIBUTE = 10003,
  IDS_UNKNOWN_OPTYPE = 10004,
  IDS_ARRAY_SEARCH = 10005,
  IDS_NO_SCHEMA_DEFINITION = 10006,
  IDS_NO_ROOT_PATH = 10007,
  IDS_CANNOT_CREATE_OBJECT = 10008,
  IDS_NO_CLASS_FOR_INTERCEPT = 10009,
  IDS_BAD_TRIGGER_REQUEST = 10010,
  IDS_NO_ACCESS_OBJECT = 10011,
  IDS_LOCK_TIMEOUT = 10015,
  IDS_PREPEND_DELETE_FAILED = 10026,
  IDS_CLASS_MISSING = 10028,
  IDS_DISCONNECTED_OPERATION = 10101,
  IDS_NO_ATTRIBUTES = 10104,
  IDS_DELETE_EMPTY_DN = 10110,
  IDS_OBJECT_EXISTS = 10120,
  IDS_KEY_FIELDS_REFUSED = 10201,
};

// Makes sure the driver's string table is registered; the table joins the
// process's tables while the driver is loaded.
void RegisterDriverTexts();

// The text of a string id formatted with printf-style arguments (at most
// 1024 bytes, as every message of the process).
std::string FormatText(int id, ...);
std::string FormatTextV(int id, va_list args);

}  // namespace nim::ldap::messages
