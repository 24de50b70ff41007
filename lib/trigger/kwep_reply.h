#pragma once
// One reply of the trigger protocol and its decoding.

#include <memory>
#include <string>

#include "trigger/trigger.h"

namespace nim::trigger {

class MessageReader;

struct KwepReply {
  // Reads the status and what follows it: a trigger record for status 1,
  // nothing for 0, the agent's error text for any other status. A body
  // without a status, or a non-zero status other than 1 without its text,
  // raises IOException ("Invalid msg").
  void decode(MessageReader& reader);

  int status = 0;
  std::unique_ptr<Trigger> trigger;
  std::string errorText;
};

}  // namespace nim::trigger
