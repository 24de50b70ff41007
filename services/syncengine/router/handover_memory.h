#pragma once
// The ids of the changes the router took lately, per source DSM. A DSM host
// names each change it hands over with an id of its own ("_handoverId" in
// the change's context). A host that cannot know whether the router took a
// change (it was killed, or its call timed out, after the router had it)
// hands it over again under the same id; the router answers such a repeat
// as taken instead of routing the change a second time.
//
// Bounded in ids per source and in bytes over all sources: the oldest ids go
// first. An id forgotten only costs a change delivered twice, never a lost
// one. Not thread-safe: its owner locks.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "protocol/handover.h"
#include "sync_engine.hh"

namespace nim::lumbra {

using nim::protocol::kHandoverIdKey;

// The value of a context key of the change (kHandoverIdKey,
// kHandoverProbeKey); empty when its context names none.
std::string HandoverIdOf(const Nim::ChangeDescriptor& cd, const char* key = kHandoverIdKey);

class HandoverMemory {
 public:
  struct Bounds {
    // A host has one change at a time on its way to the router; a few more
    // cover a host that restarts again before it caught up.
    size_t perSource = 32;
    // Counted as the texts and their overheads (kEntryOverhead each).
    size_t bytes = 16 * 1024;
  };
  // Ids longer than this are not kept: such a change is always routed.
  static constexpr size_t kLongestId = 256;
  static constexpr size_t kEntryOverhead = 64;

  HandoverMemory() = default;
  explicit HandoverMemory(Bounds bounds) : bounds_(bounds) {}

  // False when the source handed over this id already; else the id is kept
  // (unless too long) and the answer is true.
  bool Remember(const std::string& source, const std::string& id);
  void Forget(const std::string& source, const std::string& id);
  bool Contains(const std::string& source, const std::string& id) const;
  // (source, id), oldest first.
  std::vector<std::pair<std::string, std::string>> Entries() const;
  size_t Count() const { return order_.size(); }
  size_t Bytes() const { return bytes_; }

  HandoverMemory(const HandoverMemory& other);
  HandoverMemory& operator=(const HandoverMemory& other);

 private:
  using Key = std::pair<std::string, std::string>;
  // Oldest first; the index and the per-source lists point into it.
  using Order = std::list<Key>;
  static size_t BytesOf(const Key& key) { return key.first.size() + key.second.size() + kEntryOverhead; }
  void Drop(Order::iterator entry);

  Bounds bounds_;
  Order order_;
  std::map<Key, Order::iterator> index_;
  std::map<std::string, std::list<Order::iterator>> per_source_;
  size_t bytes_ = 0;
};

}  // namespace nim::lumbra
