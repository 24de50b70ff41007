#include "dsmhost/sync_iterator.h"

#include <memory>
#include <utility>

#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"
#include "dsmhost/processor.h"

using nim::protocol::CContext;
using nim::protocol::DSMIterator;
using nim::protocol::DSProtocolException;

namespace nim::dsmhost {

bool SyncIterator::StartSync(CContext& sync_context) {
  std::lock_guard<std::mutex> lock(sync_mutex_);
  if (iterator_running_.load()) {
    LogId(log::kWarning, IDS_SYNC_IN_PROGRESS);
    return false;
  }
  if (iterator_thread_) iterator_thread_->Join();
  try {
    if (!driver_.InitIterator(iterator_, &sync_context)) LogId(log::kInformation, IDS_SYNC_NO_RECORDS);
  } catch (const DSProtocolException& ex) {
    LogId(log::kError, IDS_SYNC_PROTOCOL_EXCEPTION, ex.Remarks());
    // The driver could not list what was asked for: the run ends here as
    // aborted, before anything of it was sent and with no end item.
    owner_.ReportStatus(kStatusSyncAborted);
    return false;
  }
  sync_abort_.store(false);
  sync_type_.clear();
  last_sync_object_.clear();
  iterator_running_.store(true);
  LogId(log::kTrace, IDS_ITERATOR_CREATED);
  iterator_thread_ = std::make_unique<nim::thread::WorkerThread>();
  iterator_thread_->Start([this] { SyncIteratorThread(); });
  return true;
}

void SyncIterator::StopSyncIterator() {
  std::unique_ptr<nim::thread::WorkerThread> thread;
  {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    sync_abort_.store(true);
    thread = std::move(iterator_thread_);
  }
  owner_.InterruptAdmission();
  if (thread) thread->StopAndJoin();
  std::lock_guard<std::mutex> lock(sync_mutex_);
  iterator_.Release();
}

bool SyncIterator::ReadSyncObject(std::vector<std::string>& lines, int& mode, bool& failed) {
  try {
    const int result = iterator_.ReadObject(lines, mode);
    // A busy driver is not the end of the run: the object is read again.
    if (result == DSMIterator::kReadBusy) return false;
    iterator_.Skip();
  } catch (const DSProtocolException& ex) {
    LogId(log::kError, IDS_SYNC_ITERATOR_EXCEPTION, ex.Remarks());
    owner_.ReportStatus(kStatusDeviceError);
    failed = true;
  }
  if (!lines.empty()) {
    mode = 2;
    sync_type_ = lines.front().substr(0, lines.front().find('.'));
    last_sync_object_ = lines;
  }
  // The end is marked on the last object; when the last read gave none,
  // the last object read goes again with the mark.
  if (!failed && iterator_.IsDone() && !last_sync_object_.empty()) {
    iterator_.FormatEndSync(lines, sync_type_, last_sync_object_);
  }
  return !lines.empty();
}

// While it runs, this thread alone uses iterator_, sync_type_ and
// last_sync_object_.
void SyncIterator::SyncIteratorThread() {
  bool failed = false;
  int mode = 1;
  while (!sync_abort_.load() && !failed && iterator_.IsValid() && !iterator_.IsDone()) {
    auto lines = std::make_unique<std::vector<std::string>>();
    if (!ReadSyncObject(*lines, mode, failed)) continue;
    const long number = owner_.NextTransactionNumber();
    ItemPtr item = NewItem(ItemType::kSyncObject, number, "Sync", nullptr, std::move(lines));
    const Admission admission = owner_.Admit(*item, sync_abort_);
    if (admission == Admission::kRouterLost) {
      // The objects sent have no router to close them: the run cannot end
      // properly. The abort item finds out the router error on its way out.
      LogMessage(log::kError, "Synchronisation stopped: the router is gone.");
      failed = true;
      break;
    }
    if (admission != Admission::kAdmitted) break;
    LogId(log::kTrace, IDS_SYNC_OBJECT_QUEUED);
    owner_.QueueSyncItem(std::move(item));
  }
  LogId(log::kTrace, IDS_SYNC_ITERATOR_END);
  // A run stopped or broken half-way is ended as aborted: reporting it
  // complete would mark its types as synchronised.
  QueueEndOfSync(sync_abort_.load() || failed);
  iterator_.Release();
  iterator_running_.store(false);
  LogId(log::kTrace, IDS_SYNC_THREAD_STOPPED);
}

void SyncIterator::QueueEndOfSync(bool aborted) {
  const long number = owner_.NextTransactionNumber();
  owner_.QueueSyncItem(NewItem(aborted ? ItemType::kAbortSync : ItemType::kEndOfSync, number,
                               aborted ? "AbortSync" : "EndOfSync", nullptr, nullptr));
}

}  // namespace nim::dsmhost
