#include "dsmhost/local_sync_store.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"
#include "layout/layout.h"

using nim::protocol::CContext;
using nim::protocol::CWinConfigEx;

namespace nim::dsmhost {
namespace {

constexpr char kRootSection[] = "_Root_";
constexpr char kSyncSection[] = "_sync_";
constexpr char kLastNotification[] = "SERVER_LAST_NOTIFICATION_TS";
constexpr char kFlagSuffix[] = "_SYNC_FLAG";
constexpr char kNextSuffix[] = "_NEXT_SYNC_TS";
constexpr char kOutOfSyncSince[] = "OUT_OF_SYNC_SINCE";
constexpr char kLastAccepted[] = "SERVER_LAST_ACCEPTED_TS";
constexpr char kAcceptedIds[] = "SERVER_ACCEPTED_IDS";
constexpr char kPendingChange[] = "SERVER_PENDING_CHANGE";
constexpr char kLastFailedChange[] = "LAST_FAILED_CHANGE";
// The most entries, and bytes, SERVER_ACCEPTED_IDS keeps.
constexpr size_t kMaxAcceptedIds = 512;
constexpr size_t kMaxAcceptedIdBytes = 32 * 1024;

std::string TypeKey(int n) { return "type" + std::to_string(n); }

// An id is a file name here, so it must not leave the folder.
bool UsableAsFileName(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The entries of a comma-joined list (the driver's ids hold no comma).
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> entries;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) entries.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

// The stamp of an accepted-change entry "stamp|id".
std::string EntryStamp(const std::string& entry) { return entry.substr(0, entry.find('|')); }

// The stamp of the change on its way; empty when none is.
std::string PendingStamp(const std::string& entry) {
  std::string id, digest, place;
  if (!SplitPendingChange(entry, &id, &digest, &place)) return std::string();
  return place.substr(0, place.find('|'));
}

}  // namespace

std::string DsmDataFolder(const std::string& program_path) {
  const char* chosen = std::getenv("NIMBREL_DSM_DATA");
  if (chosen != nullptr && chosen[0] != '\0') return chosen;
  std::string path = program_path;
  if (path.find('/') == std::string::npos) {
    // Started through PATH: only the running image knows its folder.
    const std::string folder = nim::layout::ProgramsFolder();
    return folder.empty() ? "." : folder;
  }
  const size_t slash = path.find_last_of('/');
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool TimestampBefore(const std::string& a, const std::string& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t ei = i;
      size_t ej = j;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      // Leading zeros do not change a value.
      size_t si = i;
      size_t sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      if (ei - si != ej - sj) return ei - si < ej - sj;
      const int order = a.compare(si, ei - si, b, sj, ej - sj);
      if (order != 0) return order < 0;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if (i < a.size() || j < b.size()) return i == a.size();
  // Equal by value: the byte order decides, so the order stays total.
  return a < b;
}

LocalSyncStore::LocalSyncStore(std::string folder) : folder_(std::move(folder)), store_(nullptr, 0) {
  // Timestamps and type names are stored as the driver gave them.
  store_.ResolveParameters(0);
  store_.AutoEncryption(0);
}

std::string LocalSyncStore::Open(const std::string& dsm_id) {
  std::lock_guard<std::mutex> hold(lock_);
  // What waits for the file it was put for goes there first.
  CommitLocked();
  if (!UsableAsFileName(dsm_id)) {
    LogMessage(log::kWarning, "DSM id '%s' cannot name the local sync store; synchronisations are not recorded.",
               dsm_id.c_str());
    store_.SetRoot("", -1);
    return std::string();
  }
  const std::string path = folder_ + "/" + dsm_id + ".dta";
  // Each record below is one rewrite of the file: its entries wait in the
  // store's cache until Commit writes them together.
  store_.SetRoot(path.c_str(), 1);
  store_.PutInt(kRootSection, "Descriptor", 0);
  if (!CommitLocked()) LogMessage(log::kError, "The local sync store %s cannot be written.", path.c_str());
  return path;
}

bool LocalSyncStore::PrepareSyncContext(CContext& context, const Nim::SeqStr& types, bool& incremental) {
  std::lock_guard<std::mutex> hold(lock_);
  context.RemoveAll();
  context.Set("listBy", "type");
  std::string earliest;
  int count = 0;
  for (CORBA::ULong i = 0; i < types.length(); ++i) {
    const std::string type = static_cast<const char*>(types[i]);
    if (incremental) {
      if (store_.GetBoolean(kSyncSection, (type + kFlagSuffix).c_str(), 0) != 0) {
        LogId(log::kTrace, IDS_TYPE_ALREADY_SYNCED, type.c_str());
        continue;
      }
      const std::string next = store_.GetString(kSyncSection, (type + kNextSuffix).c_str(), "");
      if (next.empty()) {
        if (!listing_remembered_) LogId(log::kWarning, IDS_TYPE_NO_PRIOR_SYNC, type.c_str());
        incremental = false;
      }
      if (earliest.empty() || TimestampBefore(next, earliest)) earliest = next;
    }
    ++count;
    context.Set(TypeKey(count), type);
  }
  if (incremental) {
    context.Set("_timestamp", earliest);
    // The changes since that stamp the router has: the driver leaves them
    // out.
    std::string seen;
    for (const std::string& entry : SplitList(store_.GetString(kSyncSection, kAcceptedIds, ""))) {
      if (TimestampBefore(EntryStamp(entry), earliest)) continue;
      if (!seen.empty()) seen += ",";
      seen += entry;
    }
    if (!seen.empty()) context.Set("_seenIds", seen);
  }
  return count > 0;
}

void LocalSyncStore::ListingRemembered(bool remembered) {
  std::lock_guard<std::mutex> hold(lock_);
  listing_remembered_ = remembered;
}

void LocalSyncStore::RecordSyncDone(const CContext& context, bool real_time) {
  std::lock_guard<std::mutex> hold(lock_);
  for (int n = 1;; ++n) {
    const std::string type = context.Get(TypeKey(n));
    if (type.empty()) break;
    if (real_time) {
      LogId(log::kTrace, IDS_TYPE_SYNCED, type.c_str());
      store_.PutInt(kSyncSection, (type + kFlagSuffix).c_str(), 1);
    } else {
      const std::string through = context.Get("SyncGoodThruTimestamp");
      LogId(log::kTrace, IDS_TYPE_SYNCED_THROUGH, type.c_str(), through.c_str());
      store_.PutString(kSyncSection, (type + kNextSuffix).c_str(), through.c_str());
    }
  }
  CommitLocked();
}

void LocalSyncStore::ResetSyncFlags(bool real_time) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<CWinConfigEx::Item> entries;
  store_.ReadGroup(entries, kSyncSection);
  // The router resends what it took, confirmed or not: the device's changes
  // are read again only from the latest it took. A change still on its way
  // in the file counts too: every change before it was taken, and its
  // receipt may have waited in memory when the last run ended.
  std::string last;
  for (const std::string& stamp : {store_.GetString(kSyncSection, kLastNotification, ""),
                                   store_.GetString(kSyncSection, kLastAccepted, ""),
                                   PendingStamp(store_.GetString(kSyncSection, kPendingChange, ""))}) {
    if (!stamp.empty() && (last.empty() || TimestampBefore(last, stamp))) last = stamp;
  }
  const std::string suffix = kFlagSuffix;
  for (const CWinConfigEx::Item& entry : entries) {
    const std::string& key = entry.key;
    if (key.size() < suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    store_.PutInt(kSyncSection, key.c_str(), 0);
    // Without any stamp the type's earlier start, if any, stays: reading
    // from further back brings changes twice, never loses one.
    if (real_time && entry.value == "1" && !last.empty()) {
      const std::string type = key.substr(0, key.size() - suffix.size());
      store_.PutString(kSyncSection, (type + kNextSuffix).c_str(), last.c_str());
    }
  }
  CommitLocked();
}

void LocalSyncStore::RecordLastNotification(const std::string& timestamp) {
  std::lock_guard<std::mutex> hold(lock_);
  // Goes to the file with the next record, not a write of its own: the
  // router took the change before it confirmed it, so the stamp of the
  // latest change taken (written at once) is never older, and entering
  // ready starts from the later of the two.
  store_.PutString(kSyncSection, kLastNotification, timestamp.c_str());
}

void LocalSyncStore::MarkOutOfSync(const std::string& since) {
  std::lock_guard<std::mutex> hold(lock_);
  if (since.empty()) return;
  const std::string kept = store_.GetString(kSyncSection, kOutOfSyncSince, "");
  if (!kept.empty() && !TimestampBefore(since, kept)) return;
  if (store_.PutString(kSyncSection, kOutOfSyncSince, since.c_str()) == 0) {
    LogMessage(log::kError, "The out-of-sync mark %s cannot be written to the local sync store.", since.c_str());
  }
  CommitLocked();
}

std::string LocalSyncStore::OutOfSyncMark() {
  std::lock_guard<std::mutex> hold(lock_);
  return store_.GetString(kSyncSection, kOutOfSyncSince, "");
}

void LocalSyncStore::MarkTypesUnsynced(const std::vector<std::string>& types) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const std::string& type : types) {
    store_.PutInt(kSyncSection, (type + kFlagSuffix).c_str(), 0);
    DeleteLocked(type + kNextSuffix);
  }
  CommitLocked();
}

void LocalSyncStore::RecordAcceptedChange(const std::string& timestamp, const std::string& id) {
  if (timestamp.empty()) return;
  std::lock_guard<std::mutex> hold(lock_);
  std::string latest = store_.GetString(kSyncSection, kLastAccepted, "");
  if (latest.empty() || TimestampBefore(latest, timestamp)) latest = timestamp;
  // Kept from the earliest stamp an incremental synchronisation still
  // starts at (a type waiting for one), else from the latest: what a
  // catch-up from there would list again.
  std::string floor;
  std::vector<CWinConfigEx::Item> entries;
  store_.ReadGroup(entries, kSyncSection);
  const std::string suffix = kFlagSuffix;
  for (const CWinConfigEx::Item& entry : entries) {
    const std::string& key = entry.key;
    if (key.size() < suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (entry.value == "1") continue;
    const std::string type = key.substr(0, key.size() - suffix.size());
    const std::string next = store_.GetString(kSyncSection, (type + kNextSuffix).c_str(), "");
    if (!next.empty() && (floor.empty() || TimestampBefore(next, floor))) floor = next;
  }
  if (floor.empty()) floor = latest;
  std::vector<std::string> ids = SplitList(store_.GetString(kSyncSection, kAcceptedIds, ""));
  if (!id.empty()) ids.push_back(timestamp + "|" + id);
  std::vector<std::string> recent;
  for (const std::string& entry : ids) {
    if (!TimestampBefore(EntryStamp(entry), floor)) recent.push_back(entry);
  }
  // Bounded while a type waits for its synchronisation: the oldest go
  // first, and a change whose id was forgotten may be brought twice, never
  // lost.
  size_t from = recent.size();
  size_t bytes = 0;
  while (from > 0 && recent.size() - from < kMaxAcceptedIds && bytes + recent[from - 1].size() + 1 <= kMaxAcceptedIdBytes) {
    bytes += recent[--from].size() + 1;
  }
  std::string kept;
  for (size_t i = from; i < recent.size(); ++i) {
    if (!kept.empty()) kept += ",";
    kept += recent[i];
  }
  if (store_.PutString(kSyncSection, kLastAccepted, latest.c_str()) == 0 ||
      store_.PutString(kSyncSection, kAcceptedIds, kept.c_str()) == 0) {
    LogMessage(log::kError, "The change the router took at %s cannot be recorded in the local sync store.",
               timestamp.c_str());
  }
  // In the same write: the change is no longer on its way (an empty entry
  // names none). A change the file keeps as on its way needs no write of
  // its own here: the record goes with the next change's, which is written
  // before that change goes, or when the store closes. A host killed before
  // then finds the change still on its way, and its next run asks the
  // router whether it took it.
  const bool on_its_way = !store_.GetString(kSyncSection, kPendingChange, "").empty();
  store_.PutString(kSyncSection, kPendingChange, "");
  if (!on_its_way) CommitLocked();
}

void LocalSyncStore::RecordPendingChange(const std::string& entry) {
  std::lock_guard<std::mutex> hold(lock_);
  if (store_.PutString(kSyncSection, kPendingChange, entry.c_str()) == 0) {
    LogMessage(log::kError, "The change on its way to the router (%s) cannot be recorded in the local sync store.",
               entry.c_str());
  }
  CommitLocked();
}

std::string LocalSyncStore::PendingChange() {
  std::lock_guard<std::mutex> hold(lock_);
  return store_.GetString(kSyncSection, kPendingChange, "");
}

void LocalSyncStore::RecordFailedChange(const std::string& identity) {
  std::lock_guard<std::mutex> hold(lock_);
  if (identity.empty()) {
    DeleteLocked(kLastFailedChange);
  } else if (store_.PutString(kSyncSection, kLastFailedChange, identity.c_str()) == 0) {
    LogMessage(log::kError, "The failed change %s cannot be recorded in the local sync store.", identity.c_str());
  }
  CommitLocked();
}

std::string LocalSyncStore::FailedChange() {
  std::lock_guard<std::mutex> hold(lock_);
  return store_.GetString(kSyncSection, kLastFailedChange, "");
}

bool LocalSyncStore::CommitLocked() {
  // Without a file (an id that cannot name one) nothing is kept.
  if (*store_.GetRoot() == '\0' || store_.Save(nullptr, 0) != 0) return true;
  LogMessage(log::kError, "The local sync store %s cannot be written.", store_.GetRoot());
  return false;
}

void LocalSyncStore::DeleteLocked(const std::string& key) {
  if (store_.Delete(kSyncSection, key.c_str()) == 0) {
    LogMessage(log::kError, "The local sync store %s cannot be written: %s stays in it.", store_.GetRoot(), key.c_str());
  }
}

LocalSyncStore::~LocalSyncStore() {
  std::lock_guard<std::mutex> hold(lock_);
  CommitLocked();
}

void LocalSyncStore::ClearOutOfSync() {
  std::lock_guard<std::mutex> hold(lock_);
  DeleteLocked(kOutOfSyncSince);
  CommitLocked();
}

}  // namespace nim::dsmhost
