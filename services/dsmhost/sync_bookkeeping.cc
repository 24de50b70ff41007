/*
 * Numbers the requested types into a context as "type1", "type2" and so on, reads them back once
 * they are synchronised, and splits a pending-change entry.
 */
#include "dsmhost/sync_bookkeeping.h"

#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"

using nim::protocol::CContext;

namespace nim::dsmhost {

bool UnrecordedSyncBookkeeping::PrepareSyncContext(CContext& context, const Nim::SeqStr& types,
                                                   bool& incremental) {
  context.RemoveAll();
  context.Set("listBy", "type");
  int count = 0;
  for (CORBA::ULong i = 0; i < types.length(); ++i) {
    const char* type = types[i];
    // The first type turns the flag off for the whole request, so the warning comes once and names
    // that type alone.
    if (incremental) {
      LogId(log::kWarning, IDS_TYPE_NO_PRIOR_SYNC, type);
      incremental = false;
    }
    ++count;
    context.Set("type" + std::to_string(count), type);
  }
  return count > 0;
}

void UnrecordedSyncBookkeeping::RecordSyncDone(const CContext& context, bool) {
  for (int n = 1;; ++n) {
    const std::string type = context.Get("type" + std::to_string(n));
    if (type.empty()) break;
    LogId(log::kTrace, IDS_TYPE_SYNCED, type.c_str());
  }
}

bool SplitPendingChange(const std::string& entry, std::string* id, std::string* digest, std::string* place) {
  // Neither of the first two parts holds a "|".
  const size_t first = entry.find('|');
  const size_t second = first == std::string::npos ? first : entry.find('|', first + 1);
  // An empty id, digest or place is refused before an output is written. For "a|b|c|d", first is 1
  // and second 3: id "a", digest "b", place "c|d".
  if (second == std::string::npos || first == 0 || second == first + 1 || second + 1 == entry.size()) return false;
  *id = entry.substr(0, first);
  *digest = entry.substr(first + 1, second - first - 1);
  *place = entry.substr(second + 1);
  return true;
}

}  // namespace nim::dsmhost
