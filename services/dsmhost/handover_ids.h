#pragma once
// The ids under which the host hands the device's changes to the router
// ("_handoverId"): this run's mark and the change's queue number, so that no
// two changes share one. The router remembers the ids it took lately and
// answers a change handed over again under a known id as taken.
//
// A change with a place in the device's history ("_timestamp" and
// "_historyId") is kept in the local sync store as on its way before the
// call (RecordPendingChange), with a digest of its values, and cleared in
// the same write that records it as taken. A run killed in between cannot
// know whether the router took it; the next run reads the device's changes
// since the last one taken again. The first change it hands over at the
// same place with the same values, or the first synchronisation object
// with those values, is that change read again: it goes under the old id,
// and the router routes it only if it never took it. So nothing is lost,
// and what the router has is not routed twice.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dsmhost/sync_bookkeeping.h"
#include "protocol/context.h"
#include "protocol/handover.h"

namespace nim::dsmhost {

using nim::protocol::kHandoverIdKey;

class HandoverIds {
 public:
  // run: the mark of this run; empty: a new random one.
  explicit HandoverIds(std::string run = std::string());

  // Takes the change the last run was handing over from the store just
  // opened; only the first call of a run counts (a change this run handed
  // over is never taken for an earlier run's).
  void Restore(SyncBookkeeping& store);
  // Called before an item goes to the router. A change with a place in the
  // device's history is named (unless named already: handed over again) and
  // recorded as on its way; a synchronisation object is named only when it
  // is the last run's change read again. Anything else is left alone.
  void Name(nim::protocol::CContext& context, const std::vector<std::string>& lines, bool sync_object,
            SyncBookkeeping& store);
  // The last run's change on its way, while it is not read again nor
  // settled: its handover id, stamp and history id.
  bool Pending(std::string* id, std::string* stamp, std::string* history);
  // The router said whether it took that change: it is no longer pending.
  void Settle();

  // The digest of a change's values that tells it read again: every line
  // but the operation ("<type>.opType=..."); the mark that ends a
  // synchronisation ("opTypeX") counts, so that an end is never taken for
  // a change.
  static std::string Digest(const std::vector<std::string>& lines);

 private:
  const std::string run_;
  std::mutex lock_;
  bool restored_ = false;
  // The last run's change on its way, until it is read again: its handover
  // id, digest and history place ("stamp|id").
  std::string pending_id_;
  std::string pending_digest_;
  std::string pending_place_;
};

}  // namespace nim::dsmhost
