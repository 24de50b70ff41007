#pragma once
// The wire words of the trigger enumerations. Words are compared exactly,
// case included; a value or word outside its table raises IOException
// ("when translation", "op translation" or "scope translation").

#include <string_view>

#include "trigger/trigger_types.h"

namespace nim::trigger {

const char* eventTypeName(EventType event);
const char* operationName(OperationType operation);
const char* scopeName(Scope scope);

EventType eventTypeFromName(std::string_view word);
OperationType operationFromName(std::string_view word);
Scope scopeFromName(std::string_view word);

}  // namespace nim::trigger
