#pragma once
// The credentials with which a client logs in to a trigger agent; the trigger
// messages of the agent carry the same pair.

#include "trigger/bounded_text.h"

namespace nim::trigger {

struct Authorization {
  // Both texts empty.
  Authorization();
  // Copies both texts; a null text is empty. A text of 256 characters or
  // more raises MemoryException rather than being cut.
  Authorization(const char* user, const char* password);

  char user[kwep_detail::kTextField];
  char password[kwep_detail::kTextField];
};

}  // namespace nim::trigger
