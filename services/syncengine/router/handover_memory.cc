/*
 * Remembers (source, id) pairs in order of arrival and answers whether a pair is known. The list
 * order_ owns the pairs, while index_ and per_source_ hold iterators into it, so Remember and Drop
 * must change all three and bytes_ together. Remember makes room before it inserts.
 */
#include "router/handover_memory.h"

#include "protocol/context.h"

namespace nim::lumbra {

std::string HandoverIdOf(const Nim::ChangeDescriptor& cd, const char* key) {
  const char* text = cd.trans_context.in();
  // The search only rules out contexts without the key; a hit may lie inside another value, so the
  // parsed context decides.
  if (text == nullptr || std::string(text).find(key) == std::string::npos) return std::string();
  const nim::protocol::CContext context(text, nim::protocol::kContextSeparator);
  return context.Get(key);
}

// Copied iterators would point into the other object's list, so the pairs are remembered anew,
// oldest first.
HandoverMemory::HandoverMemory(const HandoverMemory& other) : bounds_(other.bounds_) {
  for (const Key& key : other.order_) Remember(key.first, key.second);
}

HandoverMemory& HandoverMemory::operator=(const HandoverMemory& other) {
  if (this == &other) return *this;
  order_.clear();
  index_.clear();
  per_source_.clear();
  bytes_ = 0;
  bounds_ = other.bounds_;
  for (const Key& key : other.order_) Remember(key.first, key.second);
  return *this;
}

bool HandoverMemory::Remember(const std::string& source, const std::string& id) {
  Key key(source, id);
  if (index_.count(key) != 0) return false;
  if (id.empty() || id.size() > kLongestId || BytesOf(key) > bounds_.bytes || bounds_.perSource == 0) return true;
  const size_t bytes = BytesOf(key);
  // Dropping a source's last id removes its list: looked up anew each time.
  for (auto mine = per_source_.find(source); mine != per_source_.end() && mine->second.size() >= bounds_.perSource;
       mine = per_source_.find(source)) {
    Drop(mine->second.front());
  }
  while (!order_.empty() && bytes_ + bytes > bounds_.bytes) Drop(order_.begin());
  // Looked up after the dropping, which can erase this very list.
  auto& list = per_source_[source];
  const auto entry = order_.insert(order_.end(), std::move(key));
  index_.emplace(*entry, entry);
  list.push_back(entry);
  bytes_ += bytes;
  return true;
}

void HandoverMemory::Forget(const std::string& source, const std::string& id) {
  const auto found = index_.find(Key(source, id));
  if (found != index_.end()) Drop(found->second);
}

bool HandoverMemory::Contains(const std::string& source, const std::string& id) const {
  return index_.count(Key(source, id)) != 0;
}

std::vector<std::pair<std::string, std::string>> HandoverMemory::Entries() const {
  return std::vector<std::pair<std::string, std::string>>(order_.begin(), order_.end());
}

void HandoverMemory::Drop(Order::iterator entry) {
  const auto source = per_source_.find(entry->first);
  if (source != per_source_.end()) {
    source->second.remove(entry);
    if (source->second.empty()) per_source_.erase(source);
  }
  // Size and index are settled while the entry still exists, since both read its key.
  bytes_ -= BytesOf(*entry);
  index_.erase(*entry);
  order_.erase(entry);
}

}  // namespace nim::lumbra
