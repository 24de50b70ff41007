#pragma once
// The DSM's record of what it has synchronised: it turns a Sync request into
// the synchronisation context and remembers completed synchronisations and
// confirmed changes.

#include <omniORB4/CORBA.h>
#include <change_flow.hh>

#include <string>
#include <vector>

#include "protocol/context.h"

namespace nim::dsmhost {

class SyncBookkeeping {
 public:
  virtual ~SyncBookkeeping() = default;
  // Binds the record to the DSM; answers where it is kept (empty: nowhere).
  virtual std::string Open(const std::string& dsm_id) = 0;
  // Fills the context for the requested types; may turn `incremental` off.
  // Answers whether at least one type was put into the context.
  virtual bool PrepareSyncContext(nim::protocol::CContext& context, const Nim::SeqStr& types,
                                  bool& incremental) = 0;
  // Whether the host remembers what it passed on of each object (its
  // ListingMemory): an incremental run then needs no time stamp, so a type
  // without one is no cause for a warning.
  virtual void ListingRemembered(bool remembered) {}
  // `real_time`: whether the driver reports its changes as they happen
  // (then a completed type is flagged, else its next start time is kept).
  virtual void RecordSyncDone(const nim::protocol::CContext& context, bool real_time) = 0;
  virtual void ResetSyncFlags(bool real_time) = 0;
  virtual void RecordLastNotification(const std::string& timestamp) = 0;
  // The out-of-sync mark: the time stamp from which the device's changes
  // must be read again, because a run ended with changes of the device it
  // had not passed on. Marking keeps the earlier of two stamps.
  virtual void MarkOutOfSync(const std::string& since) {}
  virtual std::string OutOfSyncMark() { return std::string(); }
  virtual void ClearOutOfSync() {}
  // The types count as never synchronised: an incremental request for them
  // becomes a full one.
  virtual void MarkTypesUnsynced(const std::vector<std::string>& types) {}
  // The router took a change with this "_timestamp" and this id (empty
  // when the driver names none): the device's changes up to it need not be
  // read again.
  virtual void RecordAcceptedChange(const std::string& timestamp, const std::string& id) {}
  // The change on its way to the router (HandoverIds' entry), kept until
  // RecordAcceptedChange clears it in the same write that records it taken.
  virtual void RecordPendingChange(const std::string& entry) {}
  virtual std::string PendingChange() { return std::string(); }
  // The changes the device failed lately (each its transaction id and a
  // digest of its lines, with the time of its first failure; empty: none),
  // kept so that a restarted host still knows that they failed before.
  // Recording an empty value forgets them.
  virtual void RecordFailedChange(const std::string& identity) {}
  virtual std::string FailedChange() { return std::string(); }
};

// A record that keeps nothing: every type counts as never synchronised, so
// an incremental request becomes a full one. It stands in until the DSM's
// persistent record exists.
class UnrecordedSyncBookkeeping : public SyncBookkeeping {
 public:
  std::string Open(const std::string& dsm_id) override { return std::string(); }
  bool PrepareSyncContext(nim::protocol::CContext& context, const Nim::SeqStr& types, bool& incremental) override;
  void RecordSyncDone(const nim::protocol::CContext& context, bool real_time) override;
  void ResetSyncFlags(bool real_time) override {}
  void RecordLastNotification(const std::string& timestamp) override {}
};

// The parts of a change-on-its-way entry, "<handover id>|<digest>|<stamp>|
// <history id>": false for an entry that names no change. `place` is
// "<stamp>|<history id>".
bool SplitPendingChange(const std::string& entry, std::string* id, std::string* digest, std::string* place);

}  // namespace nim::dsmhost
