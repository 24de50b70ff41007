#pragma once
// The DSMs attached to the router, the attaches still being completed and
// the names of subscriber ids: shared by the router's servant, which
// changes them, and the propagator, which publishes to them.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "router/dsm_registration.h"

namespace nim::lumbra {

// Locks, in the order they may be taken: lock() (recursive; guards the
// completed registrations and is held by the pump across its calls to
// DSMs), then the subscription manager's, pending_lock_ (pending_),
// name_lock_ (names_) and the queue manager's. id_lock_ guards next_id_
// alone.
//
// Until its attach is completed a registration is pending: changes
// published for it wait in its queue, and it supersedes an older
// registration of the same name.
class Registrations {
 public:
  std::recursive_mutex& lock() { return lock_; }
  // Caller holds lock().
  const std::list<RegistrationPtr>& completed() const { return completed_; }

  // The next subscriber id, from 1 to 4000000 and round again.
  int32_t NextId();

  void AddPending(const RegistrationPtr& registration);
  void RemovePending(const RegistrationPtr& registration);
  std::vector<RegistrationPtr> pending();
  // Whether an attach of the name is pending.
  bool IsPending(const std::string& name);

  // The following three: caller holds lock().
  void AddCompleted(const RegistrationPtr& registration);
  // Removes the first completed registration of the name or id and answers
  // it; null when there is none.
  RegistrationPtr RemoveByName(const std::string& name);
  RegistrationPtr RemoveById(int32_t id);
  RegistrationPtr FindByName(const std::string& name);

  // The registration with the id, completed or pending.
  RegistrationPtr FindById(int32_t id);
  // The name of the completed registration with the id; empty without one.
  std::string CompletedName(int32_t id);

  // The name a subscriber id was registered under, "unknown" without one;
  // it outlives a detach that keeps the queue.
  std::string Name(int32_t id);
  void RegisterName(int32_t id, const std::string& name);
  void EraseName(int32_t id);

  // The outcome of a change restored from the journal whose source has not
  // attached to this engine yet; it is reported when the source attaches.
  struct DeferredOutcome {
    Nim::ChangeDescriptor cd;
    Nim::UpdateResult result;
  };
  // Caller holds lock().
  void DeferOutcome(const std::string& name, const Nim::ChangeDescriptor& cd, Nim::UpdateResult result);
  // The outcomes kept for the name, in the order they came; none are kept
  // for it afterwards.
  std::vector<DeferredOutcome> TakeDeferredOutcomes(const std::string& name);

 private:
  std::recursive_mutex lock_;
  std::list<RegistrationPtr> completed_;
  // DSM name -> outcomes waiting for it to attach; guarded by lock_.
  std::map<std::string, std::vector<DeferredOutcome>> deferred_outcomes_;
  std::mutex pending_lock_;
  std::vector<RegistrationPtr> pending_;
  std::mutex name_lock_;
  std::map<int32_t, std::string> names_;
  std::mutex id_lock_;
  int32_t next_id_ = 0;
};

}  // namespace nim::lumbra
