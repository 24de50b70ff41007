#pragma once
// The router's record of one attached DSM.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync_engine.hh"

namespace nim::lumbra {

struct SubscriptionEntry {
  std::string type;         // gwTypeName
  std::string constraints;  // Constraints
};

// Immutable after completion of its attach, except the alive flag, which a
// detach that keeps the DSM's changes at the router clears. The record owns its callback
// reference; the router's registration lock guards the list that holds it.
struct DSMRegistration {
  std::atomic<bool> alive{true};
  Nim::DSMCallback_var callback;
  std::vector<SubscriptionEntry> subscriptions;
  int32_t id = 0;
  std::string name;
};

using RegistrationPtr = std::shared_ptr<DSMRegistration>;

std::vector<SubscriptionEntry> CopySubscriptions(const Nim::SubscriptionSeq& seq);

}  // namespace nim::lumbra
