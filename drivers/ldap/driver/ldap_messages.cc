/*
 * Supplies the driver's message texts and turns an id plus arguments into a finished string. A
 * table pairs ids with printf-style formats, and registering it lets _LS find a format by its id.
 * Formatting goes through the va_list function, which registers the table first, so a caller needs
 * no set-up call of its own. The placeholders of a text and the arguments at its call sites must
 * agree in number, order and type, so a change to one needs a matching change to the other.
 */
#include "driver/ldap_messages.h"

#include <cstdarg>

#include "log/format.h"
#include "protocol/string_table.h"

using nim::protocol::_LS;
using nim::protocol::StringTableEntry;
using nim::protocol::StringTableRegistration;

namespace nim::ldap::messages {

// Repeated calls register nothing twice: function-local statics are initialised once, even when
// several threads arrive together.
void RegisterDriverTexts() {
  // Declared before the registration, so the table is complete when handed over and, as statics
  // are destroyed in reverse order, still exists when the registration goes away.
  static const StringTableEntry kTexts[] = {
      {IDS_SOCKETS_FAILED, "Windows sockets initialization failed."},
      {IDS_NO_CLASS_DEFINITION, "No class definition for object %s"},
      {IDS_NO_ROOT, "No root specified for object %s"},
      {IDS_NO_DN_ATTRIBUTE, "No DN attribute specified for object %s"},
      {IDS_UNKNOWN_OPTYPE, "Unknown optype %d"},
      {IDS_ARRAY_SEARCH, "Request to find object of 'array' type (%s). Search failed."},
      {IDS_NO_SCHEMA_DEFINITION, "No schema definition for this object (%s)"},
      {IDS_NO_ROOT_PATH, "Couldn't construct the root path for this object (%s)"},
      {IDS_CANNOT_CREATE_OBJECT, "Cannot create the LDAP object (%s)."},
      {IDS_NO_CLASS_FOR_INTERCEPT,
       "The specified object class was not found for the intercepted object. Request is rejected. If your client "
       "has sent the objectclass as one of the attributes, next check to make sure that your  RIruriz login "
       "settings are correct.... the Zudovid URIR Idodi (RIruriz) service  may have started without error, "
       "however the LDAP login parameters may be incorrect, therefore the objectclass is not being sent to the "
       "DOREZ."},
      {IDS_BAD_TRIGGER_REQUEST, "KWEP request with empty/incorrect action was received"},
      {IDS_NO_ACCESS_OBJECT, "Couldn't create LDAP object to test the access rights."},
      {IDS_LOCK_TIMEOUT, "Timeout waiting for LDAP resources"},
      {IDS_PREPEND_DELETE_FAILED,
       "**Could not delete  %s node in LDAP before writing %s class  changes from switch. Please re - sync said "
       "class to ensure data integrity."},
      {IDS_CLASS_MISSING,
       "DOREZ did not read in ALL classes. An entry for class number %d is missing. Check section [Classes] in "
       "the _DOREZ configuration."},
      {IDS_DISCONNECTED_OPERATION, "Attempt to perform operation in disconnected state failed."},
      {IDS_NO_ATTRIBUTES, "No attributes were defined - operation failed"},
      {IDS_DELETE_EMPTY_DN, "An attempt to delete the object with empty DN."},
      {IDS_OBJECT_EXISTS, "Gateway DSM cannot add the object: Object %s already exists "},
      {IDS_KEY_FIELDS_REFUSED, "Changes on the key fields are not allowed"},
  };
  // Registered on first use rather than by a static object: this code sits
  // in a static library, whose unreferenced objects the linker would drop.
  static const StringTableRegistration registration("Trellum", kTexts);
  (void)registration;
}

// The caller keeps ownership of args: it must call va_end and must not read from args again after
// this returns.
std::string FormatTextV(int id, va_list args) {
  RegisterDriverTexts();
  const std::string format = _LS(id);
  bool failed = false;
  std::string text = nim::log::FormatLimitedV(format.c_str(), args, nim::log::kLineLimit, &failed);
  // A failed format gives back the raw text, for example "Unknown optype %d", so the message is
  // still recognisable.
  return failed ? format : text;
}

// Arguments for %s must be char pointers; a std::string has to be passed through c_str(), because
// the variadic call does no conversion.
std::string FormatText(int id, ...) {
  va_list args;
  va_start(args, id);
  std::string text = FormatTextV(id, args);
  va_end(args);
  return text;
}

}  // namespace nim::ldap::messages
