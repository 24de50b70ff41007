#pragma once
// One request of the trigger protocol and its encoding.

#include <string>

#include "trigger/trigger_types.h"

namespace nim::trigger {

struct Authorization;
class MessageBuffer;
class Trigger;

// Request codes; 9 is not used.
enum KwepRequestCode : int {
  KWEP_FETCH_TYPE_TRIGGERS = 0,
  KWEP_COMMIT = 1,
  KWEP_ROLLBACK = 2,
  KWEP_CREATE_TRIGGER = 3,
  KWEP_DELETE_TRIGGER = 4,
  KWEP_FETCH_ALL_TRIGGERS = 5,
  KWEP_FETCH_TRIGGER = 6,
  KWEP_DELETE_ALL_TRIGGERS = 7,
  KWEP_FETCH_NEXT = 8,
  KWEP_FETCH_DN_TRIGGERS = 10,
  KWEP_START = 11,
  KWEP_LOGIN = 12,
};

// What a request carries; which members are sent depends on the code.
struct KwepRequest {
  explicit KwepRequest(KwepRequestCode code) : code(code) {}

  // Appends the code and its arguments to the buffer.
  void encode(MessageBuffer& buffer) const;

  KwepRequestCode code;
  const Authorization* authorization = nullptr;  // login
  std::string text;                              // name, DN or type
  OperationType operation = OP_ADD;              // fetches by DN or type
  EventType event = EVENT_BEFORE;                // fetches by DN or type
  const Trigger* trigger = nullptr;              // create
};

}  // namespace nim::trigger
