/*
 * Turns a Trigger into a flat run of items and back. The items are told apart only by position, so
 * the two functions must keep the same order and change together. Enumerations cross as words
 * through the trigger_words tables. Decoding reads the whole run first, then builds the Trigger
 * and fills in what its constructor leaves empty.
 */
#include "trigger/trigger_record.h"

#include <string>
#include <vector>

#include "trigger/bounded_text.h"
#include "trigger/message_buffer.h"
#include "trigger/message_reader.h"
#include "trigger/trigger.h"
#include "trigger/trigger_words.h"

namespace nim::trigger {

void encodeTriggerRecord(MessageBuffer& buffer, const Trigger& trigger) {
  buffer.appendString(eventTypeName(trigger.event));
  buffer.appendString(trigger.dn);
  buffer.appendString(operationName(trigger.operation));
  // The action's parts are spread over the record: host, name and port here, its data only after
  // the trigger's own name.
  buffer.appendString(kwep_detail::boundedView(trigger.action.host));
  buffer.appendString(kwep_detail::boundedView(trigger.action.name));
  buffer.appendNumber(trigger.action.port);
  buffer.appendString(trigger.name);
  buffer.appendString(kwep_detail::boundedView(trigger.action.data));
  buffer.appendString(scopeName(trigger.scope));
  buffer.appendNumber(trigger.option);
  // Both lists have the same type, so swapping these two lines here alone would compile and
  // exchange the lists on the reading side.
  buffer.appendList(trigger.monitoredFields);
  buffer.appendList(trigger.fieldsOfInterest);
  buffer.appendString(trigger.filter);
  buffer.appendString(trigger.description);
}

std::unique_ptr<Trigger> decodeTriggerRecord(MessageReader& reader) {
  // Each item is read in a statement of its own, because C++ does not fix the order in which the
  // arguments of one call are evaluated.
  const EventType event = eventTypeFromName(reader.nextString());
  const std::string dn = reader.nextString();
  const OperationType operation = operationFromName(reader.nextString());
  const std::string host = reader.nextString();
  const std::string action_name = reader.nextString();
  const int port = reader.nextNumber();
  const std::string name = reader.nextString();
  const std::string data = reader.nextString();
  const Scope scope = scopeFromName(reader.nextString());
  const int option = reader.nextNumber();
  std::vector<std::string> monitored = reader.nextList();
  std::vector<std::string> interest = reader.nextList();
  std::string filter = reader.nextString();
  std::string description = reader.nextString();

  const Action action(host.c_str(), port, data.c_str(), action_name.c_str());
  auto trigger = std::make_unique<Trigger>(name.c_str(), operation, event, action, scope, dn.c_str());
  trigger->description = std::move(description);
  trigger->filter = std::move(filter);
  trigger->fieldsOfInterest = std::move(interest);
  trigger->monitoredFields = std::move(monitored);
  trigger->option = option;
  return trigger;
}

}  // namespace nim::trigger
