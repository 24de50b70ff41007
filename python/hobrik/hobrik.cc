#include "hobrik/hobrik.h"

#include <cstring>
#include <iostream>

namespace {

struct NamedAction {
  const char* name;
  hobrik::ActionFunction function;
};

// The actions, and nothing else: looking a name up in the library's own
// exports would also hand out setActionPtr, which the engine would then call
// with a variable map.
constexpr NamedAction kActions[] = {
    {"Assignment", &Assignment},
};

}  // namespace

extern "C" {

void setActionPtr(hobrik::ActionFunction* action, std::string name) {
  if (action == nullptr) return;
  *action = nullptr;
  for (const auto& entry : kActions) {
    if (name == entry.name) {
      *action = entry.function;
      return;
    }
  }
  std::cerr << "*** Failed to find rule function ***" << std::endl;
}

bool Assignment(hobrik::VariableMap& variables, std::string text) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return false;
  variables[text.substr(0, eq)] = text.substr(eq + 1);
  return true;
}
}
