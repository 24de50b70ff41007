/*
 * Holds a trigger's data and runs its create, delete and fetch by name as transactions on a
 * KwepConnection. These three operations go through inTransaction, which frames the request with
 * start and commit and turns a failure into a rollback. The setters and constructors copy the
 * caller's C strings, reading null as empty text, so a Trigger keeps no pointer to them.
 */
#include "trigger/trigger.h"

#include <memory>
#include <utility>

#include "trigger/exceptions.h"
#include "trigger/kwep_connection.h"

namespace nim::trigger {

namespace {

std::string textOf(const char* text) { return text != nullptr ? text : ""; }

// A null array or a count of zero or less gives an empty list.
std::vector<std::string> copyFields(const char* const* fields, int count) {
  std::vector<std::string> copy;
  if (fields == nullptr) return copy;
  for (int i = 0; i < count; ++i) copy.push_back(textOf(fields[i]));
  return copy;
}

// The array must end with a null entry, as nothing else stops the count.
int countFields(const char* const* fields) {
  int count = 0;
  if (fields != nullptr) {
    while (fields[count] != nullptr) ++count;
  }
  return count;
}

// Runs body between start and commit. Once start went through, any failure
// sends rollback; the first failure is the one raised, because a rollback
// on a broken connection fails too and would hide the cause.
template <typename Body>
void inTransaction(KwepConnection& connection, Body body) {
  // Outside the try: when start fails no transaction is open, and the error leaves without a
  // rollback.
  connection.start();
  try {
    body();
    connection.commit();
  } catch (...) {
    try {
      connection.rollback();
    } catch (const Exception&) {
    }
    // Raises the original exception again, not the one the rollback may have raised.
    throw;
  }
}

}  // namespace

Trigger::Trigger(const char* name_text, OperationType operation_value, EventType event_value,
                 const Action& action_value, Scope scope_value, const char* dn_text)
    : name(textOf(name_text)),
      dn(textOf(dn_text)),
      event(event_value),
      operation(operation_value),
      action(action_value),
      scope(scope_value) {}

// The initial event, operation and scope are placeholders until the fetch succeeds. If the fetch
// or the commit fails, the constructor raises and no object exists.
Trigger::Trigger(KwepConnection& connection, const char* name_text)
    : event(EVENT_BEFORE), operation(OP_ADD), scope(SCOPE_SUBTREE) {
  inTransaction(connection, [&] {
    std::unique_ptr<Trigger> fetched(connection.fetchTrigger(name_text));
    // Raised inside the body, so the open transaction is rolled back.
    if (!fetched) {
      throw TriggerDBException(kwep_source::kObjects, __LINE__, 0,
                               "Trigger not found: " + textOf(name_text));
    }
    filter = std::move(fetched->filter);
    description = std::move(fetched->description);
    fieldsOfInterest = std::move(fetched->fieldsOfInterest);
    monitoredFields = std::move(fetched->monitoredFields);
    name = std::move(fetched->name);
    dn = std::move(fetched->dn);
    event = fetched->event;
    operation = fetched->operation;
    action = fetched->action;
    scope = fetched->scope;
    option = fetched->option;
  });
}

Trigger::~Trigger() { release(); }

// Empties the texts and lists only; action, event, operation, scope and option keep their values.
void Trigger::dealloc() {
  filter.clear();
  description.clear();
  fieldsOfInterest.clear();
  monitoredFields.clear();
  name.clear();
  dn.clear();
}

void Trigger::addTriggerDescription(const char* text) { description = textOf(text); }

void Trigger::addTriggerFilter(const char* text) { filter = textOf(text); }

void Trigger::addTriggerFieldsOfInterest(const char* const* fields) {
  fieldsOfInterest = copyFields(fields, countFields(fields));
}

void Trigger::addTriggerFieldsOfInterest(const char* const* fields, int count) {
  fieldsOfInterest = copyFields(fields, count);
}

void Trigger::addTriggerMonitoredFields(const char* const* fields) {
  monitoredFields = copyFields(fields, countFields(fields));
}

void Trigger::addTriggerMonitoredFields(const char* const* fields, int count) {
  monitoredFields = copyFields(fields, count);
}

void Trigger::createTrigger(KwepConnection& connection) {
  inTransaction(connection, [&] { connection.createTrigger(*this); });
}

void Trigger::deleteTrigger(KwepConnection& connection, const char* name_text) {
  inTransaction(connection, [&] { connection.deleteTrigger(name_text); });
}

}  // namespace nim::trigger
