/*
 * Keeps announced changes in pending_ until an echo, a cancellation, expiry or the size limit
 * removes them. Announce queues a change and hands out its id; MatchEcho moves the id and key of
 * the first fitting change to seen_, where Wait looks the id up. Both lists run oldest first, so
 * trimming takes from the front.
 */
#include "driver/korv_own_changes.h"

#include "text/ascii_case.h"

namespace nim::pbx {

OwnChanges& OwnChanges::Instance() {
  static OwnChanges changes;
  return changes;
}

// The caller holds mutex_. Checking only the front suffices because each change gets the same
// lifetime when appended; a 65th entry pushes out the oldest.
void OwnChanges::DropExpired() {
  const auto now = std::chrono::steady_clock::now();
  while (!pending_.empty() && (pending_.front().expires <= now || pending_.size() > kOwnChangeLimit))
    pending_.pop_front();
  while (seen_.size() > kOwnChangeLimit) seen_.pop_front();
}

unsigned long OwnChanges::Announce(const std::string& type, const std::string& key, int operation, bool next) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!next && !key.empty()) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      const bool same = it->unsure && !it->next && it->operation == operation && it->type == type &&
                        nim::text::IEquals(it->key, key);
      it = same ? pending_.erase(it) : it + 1;
    }
  }
  OwnChange change;
  change.type = type;
  change.key = key;
  change.operation = operation;
  change.next = next;
  change.id = ++next_id_;
  change.expires = std::chrono::steady_clock::now() + kOwnChangeMemory;
  pending_.push_back(change);
  DropExpired();
  return change.id;
}

bool OwnChanges::MatchEcho(const std::string& type, int operation, bool next, const std::string& qualifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropExpired();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->type != type || it->operation != operation || it->next != next) continue;
    // A "next" change has no key to compare, so the earliest announced one of this type and
    // operation takes the echo.
    if (!next && !nim::text::IEquals(it->key, qualifier)) continue;
    // Copied before the erase, which invalidates it.
    seen_.emplace_back(it->id, next ? qualifier : it->key);
    pending_.erase(it);
    DropExpired();
    changed_.notify_all();
    return true;
  }
  return false;
}

bool OwnChanges::Wait(unsigned long id, std::chrono::milliseconds timeout, std::string* learned) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto find = [&]() {
    for (const auto& entry : seen_) {
      if (entry.first == id) return &entry;
    }
    return static_cast<const std::pair<unsigned long, std::string>*>(nullptr);
  };
  // The predicate runs before any waiting, so an echo that came before this call is still found.
  if (!changed_.wait_for(lock, timeout, [&] { return find() != nullptr; })) return false;
  if (learned != nullptr) *learned = find()->second;
  return true;
}

void OwnChanges::Cancel(unsigned long id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->id == id) {
      pending_.erase(it);
      break;
    }
  }
}

void OwnChanges::Unsure(unsigned long id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (OwnChange& change : pending_) {
    if (change.id == id) change.unsure = true;
  }
}

void OwnChanges::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // next_id_ keeps counting, so an id from before cannot match a later change.
  pending_.clear();
  seen_.clear();
}

}  // namespace nim::pbx
