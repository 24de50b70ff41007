/*
 * Empties both fields, then copies each text through copyBoundedText, whose MemoryException ends
 * the construction if one is too long.
 */
#include "trigger/authorization.h"

namespace nim::trigger {

Authorization::Authorization() : user{}, password{} {}

Authorization::Authorization(const char* user_text, const char* password_text)
    : user{}, password{} {
  kwep_detail::copyBoundedText(user, user_text, __LINE__);
  kwep_detail::copyBoundedText(password, password_text, __LINE__);
}

}  // namespace nim::trigger
