#pragma once
// The DSM's persistent record of its synchronisations: an INI file named
// after the DSM id ("<DSMID>.dta") in the host's data folder. It survives
// restarts of the process; every write replaces the file whole, so a crash
// while writing leaves the previous file.

#include <mutex>
#include <string>

#include "dsmhost/sync_bookkeeping.h"
#include "protocol/win_config.h"

namespace nim::dsmhost {

// Where the host keeps its local store: the folder named by the environment
// variable NIMBREL_DSM_DATA when it is set and not empty, else the folder
// of the program file (program_path as started; found through the running
// image when it names no folder).
std::string DsmDataFolder(const std::string& program_path);

// Used by the DSM servant on its ORB thread and its sync worker, and by the
// driver's reports of held changes on the driver's threads: lock_ guards
// the store.
class LocalSyncStore : public SyncBookkeeping {
 public:
  explicit LocalSyncStore(std::string folder);
  // Writes what waits in the cache (the last notification's stamp).
  ~LocalSyncStore() override;

  // Names the file after the DSM id and writes its descriptor. An id that
  // could name a file outside the folder keeps nothing (empty answer).
  std::string Open(const std::string& dsm_id) override;
  bool PrepareSyncContext(nim::protocol::CContext& context, const Nim::SeqStr& types, bool& incremental) override;
  void ListingRemembered(bool remembered) override;
  void RecordSyncDone(const nim::protocol::CContext& context, bool real_time) override;
  void ResetSyncFlags(bool real_time) override;
  void RecordLastNotification(const std::string& timestamp) override;
  // Kept in "_sync_" as "OUT_OF_SYNC_SINCE".
  void MarkOutOfSync(const std::string& since) override;
  std::string OutOfSyncMark() override;
  void ClearOutOfSync() override;
  void MarkTypesUnsynced(const std::vector<std::string>& types) override;
  // Kept in "_sync_" as "SERVER_LAST_ACCEPTED_TS" (the latest stamp) and
  // "SERVER_ACCEPTED_IDS" (entries "stamp|id", comma-joined, from where an
  // incremental synchronisation would start on). Entering ready starts the
  // synchronised types from the latest stamp; an incremental
  // synchronisation names the entries from its start on to the driver in
  // "_seenIds", so that a catch-up brings no change twice.
  void RecordAcceptedChange(const std::string& timestamp, const std::string& id) override;
  // Kept in "_sync_" as "SERVER_PENDING_CHANGE".
  void RecordPendingChange(const std::string& entry) override;
  std::string PendingChange() override;
  // Kept in "_sync_" as "LAST_FAILED_CHANGE"; a file without it knows of no
  // failed change. The value is the applier's, kept as it stands.
  void RecordFailedChange(const std::string& identity) override;
  std::string FailedChange() override;

 private:
  // Writes the entries put since the last commit in one rewrite of the
  // file; false (logged) when it cannot be written. lock_ is held.
  bool CommitLocked();
  // Removes KEY of the sync section; a removal the file refuses is logged.
  void DeleteLocked(const std::string& key);
  std::string folder_;
  std::mutex lock_;
  nim::protocol::CWinConfigEx store_;
  bool listing_remembered_ = false;  // under lock_
};

// Whether timestamp a is earlier than b. Runs of digits compare by value,
// so a driver that writes "2024-1-9" and "2024-01-10" is still ordered
// right; fully padded timestamps of one format compare as bytes do.
bool TimestampBefore(const std::string& a, const std::string& b);

}  // namespace nim::dsmhost
