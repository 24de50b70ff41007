#pragma once
// The triggers an agent stand-in keeps, in memory, by name. Every connection
// changes them only through a committed transaction; the agent's other role,
// sending trigger messages to a driver, will read the same store.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "trigger/trigger.h"

namespace sim {

// Triggers ordered by name, so that fetches walk them in a stable order.
using TriggerMap = std::map<std::string, nim::trigger::Trigger>;

// One change a transaction holds until commit.
struct PendingChange {
  enum Kind { kCreate, kDelete, kDeleteAll } kind;
  std::string name;
  std::vector<nim::trigger::Trigger> created;  // the trigger, for kCreate (zero or one)
};

// Applies changes in order to a map; answers the first change that no
// longer fits (a create whose name exists, a delete of a missing name),
// leaving the map partly changed, or null when all applied.
const PendingChange* applyChanges(TriggerMap& triggers, const std::vector<PendingChange>& changes);

// Thread-safe: mutex_ guards triggers_ and database_.
class TriggerStore {
 public:
  // Keeps the triggers in the database file at `path` from now on: loads
  // it (a missing file is empty) and saves every commit there. Raises
  // std::runtime_error for a file that cannot be read or is not a database.
  void attachDatabase(const std::string& path);

  TriggerMap snapshot() const;
  // Applies all changes or none; answers the change that did not fit, or
  // null on success. With a database, a commit that cannot be saved
  // changes nothing and answers null with `save_error` set.
  const PendingChange* commit(const std::vector<PendingChange>& changes, std::string* save_error = nullptr);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  TriggerMap triggers_;
  std::string database_;
};

// The triggers a fetch walks: all; those on a DN (compared without regard
// to case); or those of an object type (scope "type", the type as their DN);
// the last two also by operation and event.
std::vector<nim::trigger::Trigger> triggersOnDn(const TriggerMap& triggers, const std::string& dn,
                                  nim::trigger::OperationType operation, nim::trigger::EventType event);
std::vector<nim::trigger::Trigger> triggersOfType(const TriggerMap& triggers, const std::string& type,
                                    nim::trigger::OperationType operation, nim::trigger::EventType event);

}  // namespace sim
