/*
 * Names changes of the device so that the router can recognise one handed over twice, and picks
 * out the change a killed run left unsettled. Restore loads that change from the store, Name
 * compares later items with it by digest and history place, and a match or Settle clears it.
 * Restore has to come before the first Name, or the old change read again gets a new id.
 */
#include "dsmhost/handover_ids.h"

#include <chrono>
#include <cstdio>
#include <random>

#include "dsmhost/dsm_log.h"

namespace nim::dsmhost {
namespace {

std::string NewRunMark() {
  std::random_device device;
  const unsigned long long random = (static_cast<unsigned long long>(device()) << 32) ^ device() ^
      static_cast<unsigned long long>(std::chrono::system_clock::now().time_since_epoch().count());
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", random);
  return text;
}

// The name after the first point must be exactly opType: "User.opType=ADDED" matches,
// "User.opTypeX=..." fails at the X, where '=' is expected.
bool IsOperationLine(const std::string& line) {
  const size_t point = line.find('.');
  if (point == std::string::npos) return false;
  static const std::string kOperation = "opType=";
  return line.compare(point + 1, kOperation.size(), kOperation) == 0;
}

}  // namespace

HandoverIds::HandoverIds(std::string run) : run_(run.empty() ? NewRunMark() : std::move(run)) {}

std::string HandoverIds::Digest(const std::vector<std::string>& lines) {
  // FNV-1a over the lines, each ended by a zero byte: stable across builds
  // and runs, as the digest outlives the process.
  uint64_t hash = 0xcbf29ce484222325ull;
  const auto add = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  };
  for (const std::string& line : lines) {
    if (IsOperationLine(line)) continue;
    for (const char c : line) add(static_cast<unsigned char>(c));
    // The end byte keeps line bounds in the hash: "ab", "c" and "a", "bc" feed it different bytes.
    add(0);
  }
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

void HandoverIds::Restore(SyncBookkeeping& store) {
  std::lock_guard<std::mutex> hold(lock_);
  if (restored_) return;
  // Set before the entry is read, so a store with no pending change uses up the one call too.
  restored_ = true;
  if (!SplitPendingChange(store.PendingChange(), &pending_id_, &pending_digest_, &pending_place_)) return;
  LogMessage(log::kInformation,
             "The last run was handing change %s over when it ended; read again, it goes under its id %s, and the "
             "router routes it only if it never took it.",
             pending_place_.c_str(), pending_id_.c_str());
}

bool HandoverIds::Pending(std::string* id, std::string* stamp, std::string* history) {
  std::lock_guard<std::mutex> hold(lock_);
  const size_t bar = pending_place_.find('|');
  if (pending_id_.empty() || bar == std::string::npos) return false;
  *id = pending_id_;
  *stamp = pending_place_.substr(0, bar);
  *history = pending_place_.substr(bar + 1);
  return true;
}

void HandoverIds::Settle() {
  std::lock_guard<std::mutex> hold(lock_);
  pending_id_.clear();
  pending_digest_.clear();
  pending_place_.clear();
}

void HandoverIds::Name(nim::protocol::CContext& context, const std::vector<std::string>& lines, bool sync_object,
                       SyncBookkeeping& store) {
  std::string place;
  if (!sync_object) {
    const std::string stamp = context.Get("_timestamp");
    const std::string history = context.Get("_historyId");
    if (stamp.empty() || history.empty()) return;
    place = stamp + "|" + history;
  }
  std::string id = context.Get(kHandoverIdKey);
  const std::string digest = Digest(lines);
  // An item that already has an id leaves the pending change alone. A synchronisation object
  // carries no place, so its values alone decide. Clearing the fields on a match keeps a second
  // equal item from getting the same old id.
  if (id.empty()) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!pending_id_.empty() && digest == pending_digest_ && (sync_object || place == pending_place_)) {
      id = pending_id_;
      pending_id_.clear();
      pending_digest_.clear();
      pending_place_.clear();
    }
  }
  if (sync_object) {
    if (!id.empty()) context.Set(kHandoverIdKey, id);
    return;
  }
  // With the run mark "r1" and "_qid" 7 the id is "r1.7"; a change matched above keeps its old id
  // instead.
  if (id.empty()) id = run_ + "." + context.Get("_qid");
  context.Set(kHandoverIdKey, id);
  store.RecordPendingChange(id + "|" + digest + "|" + place);
}

}  // namespace nim::dsmhost
