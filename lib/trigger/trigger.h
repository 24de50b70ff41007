#pragma once
// One directory trigger of a trigger agent: the operation it watches, when it
// fires, under which DN, and the action that receives its messages.

#include <cstdint>
#include <string>
#include <vector>

#include "trigger/action.h"
#include "trigger/reference_count.h"
#include "trigger/trigger_types.h"

namespace nim::trigger {

class KwepConnection;

// Callers read and write the public members directly. Texts and lists are
// owned by value, so a copy of a Trigger shares nothing with the original.
class Trigger : public ReferenceCount {
 public:
  // Copies name and dn (null is empty) and the action; no filter, no
  // description, empty field lists, option 0.
  Trigger(const char* name, OperationType operation, EventType event, const Action& action,
          Scope scope, const char* dn);
  // Fetches the named trigger from the agent between start and commit. A
  // failure after start went through sends rollback and raises again; a
  // failed start sends nothing more. An agent that has no such trigger makes
  // it raise TriggerDBException (code 0, "Trigger not found: <name>").
  Trigger(KwepConnection& connection, const char* name);
  Trigger(const Trigger& other) = default;
  Trigger& operator=(const Trigger& other) = default;
  ~Trigger() override;

  void addTriggerDescription(const char* text);
  void addTriggerFilter(const char* text);
  // Replace the list with a copy: up to the null pointer, or count entries
  // (a null entry is an empty text, a negative count an empty list).
  void addTriggerFieldsOfInterest(const char* const* fields);
  void addTriggerFieldsOfInterest(const char* const* fields, int count);
  void addTriggerMonitoredFields(const char* const* fields);
  void addTriggerMonitoredFields(const char* const* fields, int count);

  // Creates this trigger on the agent: start, create, commit. A failure after
  // start went through sends rollback and raises the first failure again.
  void createTrigger(KwepConnection& connection);
  // Deletes the named trigger the same way.
  static void deleteTrigger(KwepConnection& connection, const char* name);

  std::string filter;
  std::string description;
  std::vector<std::string> fieldsOfInterest;
  std::vector<std::string> monitoredFields;
  std::string name;
  std::string dn;
  EventType event;
  OperationType operation;
  Action action;
  Scope scope;
  int32_t option = 0;

 private:
  void dealloc() override;
};

}  // namespace nim::trigger
