#pragma once
// How the ConfigMgr servant's operations report a failure: a database error
// with the driver's text (which never holds a password), anything else as
// "unknown" only where an operation asks for it.

#include <exception>

namespace nim::admin {

// Call inside a catch block: logs the exception being handled.
void LogConfigFailure(bool reportUnknown);

}  // namespace nim::admin
