#pragma once
// A synchronisation run: a thread that reads the driver's objects through
// its iterator and queues them for the router, each once it has its place in
// the transaction governor, and ends the run with an end or abort item.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsmhost/listing_memory.h"
#include "dsmhost/queue_item.h"
#include "protocol/context.h"
#include "protocol/dsm_iterator.h"
#include "protocol/dsm_protocol.h"
#include "thread/worker_thread.h"

namespace nim::dsmhost {

// The context key of an abort item whose run read what the device listed
// but held removals back.
constexpr const char* kRemovalsHeldBackKey = "_removalsHeldBack";

// How an item fared at the transaction governor.
enum class Admission { kAdmitted, kCancelled, kRouterLost };

// sync_mutex_ guards iterator_, the run's thread, sync_type_ and the run's
// settings between a start and a stop; while it runs, the thread alone uses
// iterator_, sync_type_ and the settings. Its owner stops it
// before anything the thread uses goes.
class SyncIterator {
 public:
  // How many held-back removals the warning names.
  static constexpr size_t kRemovalsNamed = 20;
  // How many characters of each one's key values it shows.
  static constexpr size_t kRemovalNameChars = 80;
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

  // The memory of what was passed on is not owned; the owner records in it
  // what the router takes.
  SyncIterator(nim::protocol::DSMProtocol& driver, Owner& owner, ListingMemory& memory)
      : driver_(driver), owner_(owner), memory_(memory) {}

  // False when a run is in progress or the driver refuses the iterator.
  // With the memory open, a run read to its end also passes on a removal of
  // each object passed on before that the device no longer lists, and an
  // incremental one leaves out the objects the router already has as they
  // are. A device whose listing ends early looks just like one whose
  // objects were removed, so each object not listed is read first: only one
  // the device answers "not found" for is removed. The others are held
  // back, with a warning naming how many and the first kRemovalsNamed of
  // them, and the run is not complete: it ends with an abort item marked
  // with kRemovalsHeldBackKey, so that its types are not taken as
  // synchronised.
  bool StartSync(nim::protocol::CContext& sync_context, bool incremental);
  // Ends the run, if any, and waits for its thread.
  void StopSyncIterator();
  // A new router may take the objects of a run again.
  void ClearAbort() { sync_abort_.store(false); }

 private:
  void SyncIteratorThread();
  // Reads the next object of the run into `lines`; false when there is
  // nothing to send. A driver failure sets `failed`.
  bool ReadSyncObject(std::vector<std::string>& lines, int mode, bool& failed);
  // Whether the router already has the listed object as it is.
  bool AlreadyPassedOn(const std::vector<std::string>& lines);
  // Queues one object once it has its place; false when it cannot go (a
  // stop, or the router lost: then `failed` is set).
  bool SendSyncObject(std::unique_ptr<std::vector<std::string>> lines, bool& failed);
  // `held_back`: an aborted run read what the device listed but held
  // removals back; its abort item says so.
  void QueueEndOfSync(bool aborted, bool held_back);
  // What a read of an object the listing did not name found.
  enum class Presence { kGone, kHeld, kUnread, kBroken };
  // Reads the object a removal names on the device: kGone only when the
  // driver answers that it does not exist; kBroken when the driver failed.
  Presence ReadOnDevice(const std::vector<std::string>& removal);
  // The removals a run read to its end infers from the memory, each
  // confirmed by a read; those not confirmed are held back with a warning
  // and `held_back` set (see StartSync). `first`: the first removal sent
  // opens the run.
  std::vector<std::vector<std::string>> TrustedRemovals(bool first, bool* held_back);

  nim::protocol::DSMProtocol& driver_;
  Owner& owner_;
  ListingMemory& memory_;

  std::mutex sync_mutex_;
  nim::protocol::DSMIterator iterator_;
  // One thread per run: a kit thread starts once.
  std::unique_ptr<nim::thread::WorkerThread> iterator_thread_;
  std::atomic<bool> iterator_running_{false};
  std::atomic<bool> sync_abort_{false};
  std::string sync_type_;
  // Set by StartSync for the run: whether the memory takes part, whether
  // it is incremental (unchanged objects are left out), the types asked
  // for, and whether
  // the driver listed nothing at all (a listing complete with no object).
  bool remember_ = false;
  bool leave_out_unchanged_ = false;
  std::vector<std::string> run_types_;
  bool listed_nothing_ = false;
};

}  // namespace nim::dsmhost
