#pragma once
// The trigger record: the fourteen items in which a trigger travels in both
// directions of the trigger protocol.

#include <memory>

namespace nim::trigger {

class MessageBuffer;
class MessageReader;
class Trigger;

// Appends the record; an enumeration value outside its table raises
// IOException before anything unsendable leaves.
void encodeTriggerRecord(MessageBuffer& buffer, const Trigger& trigger);

// Reads a record into a new Trigger; a missing item, an unknown word or an
// action text too long for its field raises.
std::unique_ptr<Trigger> decodeTriggerRecord(MessageReader& reader);

}  // namespace nim::trigger
