#pragma once
// A synchronisation run: a thread that reads the driver's objects through
// its iterator and queues them for the router, each once it has its place in
// the transaction governor, and ends the run with an end or abort item.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsmhost/queue_item.h"
#include "protocol/context.h"
#include "protocol/dsm_iterator.h"
#include "protocol/dsm_protocol.h"
#include "thread/worker_thread.h"

namespace nim::dsmhost {

// How an item fared at the transaction governor.
enum class Admission { kAdmitted, kCancelled, kRouterLost };

// sync_mutex_ guards iterator_, the run's thread, sync_type_ and
// last_sync_object_ between a start and a stop; while it runs, the thread
// alone uses iterator_, sync_type_ and last_sync_object_. Its owner stops it
// before anything the thread uses goes.
class SyncIterator {
 public:
  // What a run needs of the processor that owns it; called on the run's
  // thread with no lock of the iterator held.
  class Owner {
   public:
    virtual long NextTransactionNumber() = 0;
    // Takes the item's place in the governor; see DSMProcessor::Admit.
    virtual Admission Admit(QueueItem& item, const std::atomic<bool>& cancel) = 0;
    virtual void ReportStatus(int code) = 0;
    // Wakes a wait for the governor, so that a stop is not held up by it.
    virtual void InterruptAdmission() = 0;
    virtual void QueueSyncItem(ItemPtr item) = 0;

   protected:
    ~Owner() = default;
  };

  SyncIterator(nim::protocol::DSMProtocol& driver, Owner& owner) : driver_(driver), owner_(owner) {}

  // False when a run is in progress or the driver refuses the iterator.
  bool StartSync(nim::protocol::CContext& sync_context);
  // Ends the run, if any, and waits for its thread.
  void StopSyncIterator();
  // A new router may take the objects of a run again.
  void ClearAbort() { sync_abort_.store(false); }

 private:
  void SyncIteratorThread();
  // Reads the next object of the run into `lines`, marked as the last one
  // at the end; false when there is nothing to send. A driver failure sets
  // `failed`.
  bool ReadSyncObject(std::vector<std::string>& lines, int& mode, bool& failed);
  void QueueEndOfSync(bool aborted);

  nim::protocol::DSMProtocol& driver_;
  Owner& owner_;

  std::mutex sync_mutex_;
  nim::protocol::DSMIterator iterator_;
  // One thread per run: a kit thread starts once.
  std::unique_ptr<nim::thread::WorkerThread> iterator_thread_;
  std::atomic<bool> iterator_running_{false};
  std::atomic<bool> sync_abort_{false};
  std::string sync_type_;
  std::vector<std::string> last_sync_object_;
};

}  // namespace nim::dsmhost
