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

}  // namespace nim::dsmhost
