#pragma once

namespace nim::trigger {

// The trigger enumerations, shared by the trigger protocol and the trigger
// messages that the agent sends to a driver. The values travel as numbers
// inside the system and as words on the wire. The underlying type is fixed
// so that a value from outside the table reaches the word check instead of
// being undefined.

enum EventType : int { EVENT_BEFORE = 0, EVENT_AFTER = 1, EVENT_FAILED = 2 };

enum OperationType : int { OP_ADD = 0, OP_DELETE = 1, OP_MODIFY = 2, OP_MODRDN = 3, OP_SEARCH = 4 };

enum Scope : int { SCOPE_SUBTREE = 0, SCOPE_ONE_LEVEL = 1, SCOPE_BASE = 2, SCOPE_TYPE = 3 };

}  // namespace nim::trigger
