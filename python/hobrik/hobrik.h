#pragma once
// Hobrik, the library of named actions that the sync engine's rule language
// carries out. The engine asks for an action by name with setActionPtr and
// calls it with the rule's variable map and the action's argument text.

#include <map>
#include <string>

#include "text/ascii_case.h"

#define HOBRIK_EXPORT __attribute__((visibility("default")))

namespace hobrik {

// Variable names compare ignoring case, as the rule language's attributes do.
using VariableMap = std::map<std::string, std::string, nim::text::ILess>;
using ActionFunction = bool (*)(VariableMap& variables, std::string argument);

}  // namespace hobrik

extern "C" {

// Stores the action of that name (exact, case-sensitive) in *action, or null
// after writing "*** Failed to find rule function ***" to the error stream.
// Only actions are found: the table holds nothing else.
HOBRIK_EXPORT void setActionPtr(hobrik::ActionFunction* action, std::string name);

// "name=value" sets the variable to everything after the first "=", neither
// side trimmed; false, changing nothing, for a text without "=".
HOBRIK_EXPORT bool Assignment(hobrik::VariableMap& variables, std::string text);
}
