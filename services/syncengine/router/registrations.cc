/*
 * Keeps completed registrations, pending ones and the names of ids in separate containers, with a
 * mutex for each. A registration goes from pending to completed only through the caller's own
 * calls; nothing here links RemovePending to AddCompleted. Lookups of a registration scan from the
 * front and answer the first match, or null. Some methods that use completed_ take lock_
 * themselves and others rely on the caller holding it; the two mix because lock_ is recursive.
 */
#include "router/registrations.h"

#include <algorithm>

namespace nim::lumbra {

// Counts on from the last id: the first call gives 1, 3999999 is followed by 4000000, and that by
// 1 again, so 0 is never handed out.
int32_t Registrations::NextId() {
  std::lock_guard<std::mutex> hold(id_lock_);
  next_id_ = next_id_ < 4000000 ? next_id_ + 1 : 1;
  return next_id_;
}

void Registrations::AddPending(const RegistrationPtr& registration) {
  std::lock_guard<std::mutex> hold(pending_lock_);
  pending_.push_back(registration);
}

void Registrations::RemovePending(const RegistrationPtr& registration) {
  std::lock_guard<std::mutex> hold(pending_lock_);
  // Compares the pointers, not the names, so another pending attach of the same name stays in the
  // list.
  pending_.erase(std::remove(pending_.begin(), pending_.end(), registration), pending_.end());
}

// Answers a copy, so the caller can walk it without pending_lock_ while other threads add and
// remove.
std::vector<RegistrationPtr> Registrations::pending() {
  std::lock_guard<std::mutex> hold(pending_lock_);
  return pending_;
}

bool Registrations::IsPending(const std::string& name) {
  std::lock_guard<std::mutex> hold(pending_lock_);
  return std::any_of(pending_.begin(), pending_.end(), [&](const RegistrationPtr& p) { return p->name == name; });
}

void Registrations::AddCompleted(const RegistrationPtr& registration) { completed_.push_back(registration); }

RegistrationPtr Registrations::RemoveByName(const std::string& name) {
  for (auto it = completed_.begin(); it != completed_.end(); ++it) {
    if ((*it)->name == name) {
      // Taken out first, because the erase destroys the list's element.
      RegistrationPtr removed = *it;
      completed_.erase(it);
      return removed;
    }
  }
  return nullptr;
}

RegistrationPtr Registrations::RemoveById(int32_t id) {
  for (auto it = completed_.begin(); it != completed_.end(); ++it) {
    if ((*it)->id == id) {
      RegistrationPtr removed = *it;
      completed_.erase(it);
      return removed;
    }
  }
  return nullptr;
}

RegistrationPtr Registrations::FindByName(const std::string& name) {
  for (const auto& r : completed_) {
    if (r->name == name) return r;
  }
  return nullptr;
}

RegistrationPtr Registrations::FindById(int32_t id) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& r : completed_) {
    if (r->id == id) return r;
  }
  // Taken with lock_ still held, in the order the header sets. A completed registration is
  // preferred to a pending one with the same id.
  std::lock_guard<std::mutex> pending(pending_lock_);
  for (const auto& r : pending_) {
    if (r->id == id) return r;
  }
  return nullptr;
}

std::string Registrations::CompletedName(int32_t id) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& r : completed_) {
    if (r->id == id) return r->name;
  }
  return std::string();
}

std::string Registrations::Name(int32_t id) {
  std::lock_guard<std::mutex> hold(name_lock_);
  // Uses find, not [], so that asking for an unknown id adds no entry.
  auto it = names_.find(id);
  return it == names_.end() ? std::string("unknown") : it->second;
}

void Registrations::RegisterName(int32_t id, const std::string& name) {
  std::lock_guard<std::mutex> hold(name_lock_);
  names_[id] = name;
}

void Registrations::EraseName(int32_t id) {
  std::lock_guard<std::mutex> hold(name_lock_);
  names_.erase(id);
}

void Registrations::DeferOutcome(const std::string& name, const Nim::ChangeDescriptor& cd,
                                 Nim::UpdateResult result) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  deferred_outcomes_[name].push_back(DeferredOutcome{cd, result});
}

std::vector<Registrations::DeferredOutcome> Registrations::TakeDeferredOutcomes(const std::string& name) {
  std::vector<DeferredOutcome> outcomes;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  auto it = deferred_outcomes_.find(name);
  if (it == deferred_outcomes_.end()) return outcomes;
  // The swap takes the whole list without copying it; with the entry erased, a second call for the
  // name answers an empty list.
  outcomes.swap(it->second);
  deferred_outcomes_.erase(it);
  return outcomes;
}

}  // namespace nim::lumbra
