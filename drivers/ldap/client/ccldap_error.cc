/*
 * Builds errors from a result code or from a handle, storing the code in the portable numbering
 * either way. The handle form relies on LastResultCode, which reports a null handle as server
 * down.
 */
#include "client/ccldap_error.h"

#include <ldap.h>

#include "client/ldap_result_code.h"

namespace nim::ldap::CCLDAP {

Error::Error(int code, const std::string& context)
    : message_(ResultCodeText(code)), context_(context), code_(PortableResultCode(code)) {}

Error::Error(LDAP* handle, const std::string& context) : context_(context), code_(-1) {
  std::string diagnostic;
  code_ = LastResultCode(handle, &diagnostic);
  // The handle's own diagnostic says more than the standard text, which fills in only when there
  // is none.
  message_ = diagnostic.empty() ? ResultCodeText(code_) : diagnostic;
}

int LastResultCode(LDAP* handle, std::string* diagnostic) {
  if (diagnostic) diagnostic->clear();
  if (!handle) return kServerDown;
  int code = LDAP_OTHER;
  if (ldap_get_option(handle, LDAP_OPT_RESULT_CODE, &code) != LDAP_OPT_SUCCESS) code = LDAP_OTHER;
  if (diagnostic) {
    char* text = nullptr;
    if (ldap_get_option(handle, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) == LDAP_OPT_SUCCESS && text) {
      *diagnostic = text;
      ldap_memfree(text);
    }
  }
  return PortableResultCode(code);
}

}  // namespace nim::ldap::CCLDAP
