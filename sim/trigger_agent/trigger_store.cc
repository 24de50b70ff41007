/*
 * Holds the committed triggers behind a mutex and changes them a whole transaction at a time. A
 * commit applies its changes to a copy, saves that copy if a database is attached, and then swaps
 * it in, so a failure at either step leaves the live map alone. The lookups at the end work on a
 * map passed in, such as a snapshot, and take no lock.
 */
#include "trigger_store.h"

#include <stdexcept>

#include "text/ascii_case.h"
#include "trigger_database.h"

using nim::trigger::EventType;
using nim::trigger::OperationType;
using nim::trigger::SCOPE_TYPE;
using nim::trigger::Trigger;

namespace sim {

// Applies the changes in order and stops at the first that fails: creating a name that exists or
// deleting one that does not. Earlier changes stay in the map, so pass a copy if they must not.
// The result points into changes and lives no longer than that vector.
const PendingChange* applyChanges(TriggerMap& triggers, const std::vector<PendingChange>& changes) {
  for (const PendingChange& change : changes) {
    switch (change.kind) {
      case PendingChange::kCreate:
        if (!triggers.emplace(change.name, change.created.front()).second) return &change;
        break;
      case PendingChange::kDelete:
        if (triggers.erase(change.name) == 0) return &change;
        break;
      case PendingChange::kDeleteAll:
        triggers.clear();
        break;
    }
  }
  return nullptr;
}

TriggerMap TriggerStore::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return triggers_;
}

void TriggerStore::attachDatabase(const std::string& path) {
  TriggerMap loaded;
  std::string error;
  if (!loadTriggerDatabase(path, &loaded, &error)) throw std::runtime_error(error);
  std::lock_guard<std::mutex> lock(mutex_);
  triggers_.swap(loaded);
  database_ = path;
}

// Null alone does not mean success: a failed save also returns null and reports through
// save_error, which is left untouched otherwise. The lock is held during the save, so two commits
// cannot write the same temporary file at once.
const PendingChange* TriggerStore::commit(const std::vector<PendingChange>& changes, std::string* save_error) {
  std::lock_guard<std::mutex> lock(mutex_);
  TriggerMap changed = triggers_;
  if (const PendingChange* failed = applyChanges(changed, changes)) return failed;
  // Saved before it counts, so a commit the agent answered is never lost.
  std::string error;
  if (!database_.empty() && !saveTriggerDatabase(database_, changed, &error)) {
    if (save_error) *save_error = error;
    return nullptr;
  }
  triggers_.swap(changed);
  return nullptr;
}

size_t TriggerStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return triggers_.size();
}

namespace {

template <typename Match>
std::vector<Trigger> select(const TriggerMap& triggers, Match match) {
  std::vector<Trigger> out;
  for (const auto& entry : triggers) {
    if (match(entry.second)) out.push_back(entry.second);
  }
  return out;
}

}  // namespace

std::vector<Trigger> triggersOnDn(const TriggerMap& triggers, const std::string& dn,
                                  OperationType operation, EventType event) {
  return select(triggers, [&](const Trigger& t) {
    return nim::text::IEquals(t.dn, dn) && t.operation == operation && t.event == event;
  });
}

// For triggers with SCOPE_TYPE the dn field is compared with a type name instead of an entry's DN.
std::vector<Trigger> triggersOfType(const TriggerMap& triggers, const std::string& type,
                                    OperationType operation, EventType event) {
  return select(triggers, [&](const Trigger& t) {
    return t.scope == SCOPE_TYPE && nim::text::IEquals(t.dn, type) && t.operation == operation &&
           t.event == event;
  });
}

}  // namespace sim
