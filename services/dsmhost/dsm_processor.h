#pragma once
// The part of the DSM host that drives the driver plug-in and holds the
// link to the router: it loads the driver from the DSM's configuration,
// connects it and attaches to the router, and sends the driver's changes
// and synchronisation objects to the router through two paced pumps, with
// a transaction governor keeping the changes in flight at its limit. The
// driver's setup, the synchronisation run, the updates from the router and
// the status reports are parts of their own; this class wires them together
// and keeps the router link, the pumps, the dispatch and the changes in
// flight.

#include <omniORB4/CORBA.h>
#include <change_flow.hh>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsmhost/driver_setup.h"
#include "dsmhost/listing_memory.h"
#include "dsmhost/processor.h"
#include "dsmhost/processor_timings.h"
#include "dsmhost/pump.h"
#include "dsmhost/queue_item.h"
#include "dsmhost/status_relay.h"
#include "dsmhost/sync_iterator.h"
#include "dsmhost/transaction_governor.h"
#include "dsmhost/update_applier.h"
#include "thread/worker_thread.h"
#include "protocol/dsm_protocol.h"

namespace nim::dsmhost {

// Locks, in the order they are taken (always after the DSM's state lock):
//  - dispatch_mutex_ serialises DispatchObject, so a change and a
//    synchronisation object never go out together;
//  - router_mutex_ (recursive: Attach may detach first) guards router_ and
//    subscriber_id_ during attach, detach and each Router::Notify;
//  - listening_mutex_ serialises starting and stopping the notification
//    agent; listening_ itself is atomic, so the driver's threads read it
//    without waiting on a start or stop that may be waiting on them;
//  - in_flight_mutex_ guards in_flight_.
// The pumps, the governor, the driver setup, the synchronisation run and
// the status relay have their own locks. No processor lock is held while a
// status is reported to the DSM.
class DSMProcessor : public nim::protocol::DSMProtocol,
                     public DSMProcessorInterface,
                     private DriverSetup::Owner,
                     private SyncIterator::Owner {
 public:
  explicit DSMProcessor(ProcessorTimings timings = {});
  // Stops the reports, the iterator thread, the driver (and its threads)
  // and the pumps, in that order, then frees what is left.
  ~DSMProcessor() override;

  // Given null, no report starts any more and one in progress is waited
  // for.
  void SetStatusSink(ProcessorStatusSink* sink) override;

  // Configuration, driver and router.
  DsmSettings Initialize(const Nim::DataStoreInfo& info, bool reinitialize,
                         nim::protocol::GWProtocolListener* listener) override;
  void KeepFailedChangeIn(SyncBookkeeping* record) override { updates_.KeepFailedChangeIn(record); }
  void UnloadDriver() override;
  bool Attach(Nim::Router_ptr router, Nim::DSMCallback_ptr callback) override;
  bool RouterHoldsQueuedChanges() override { return router_queue_held_.load(); }
  void RouterDeliveredQueue() override { router_queue_held_.store(false); }
  void Detach(bool queue_at_router) override;
  bool TestRouter();
  bool ReconnectDevice() override;
  bool ReattachAgent() override;
  bool HasRealTimeNotification() override;
  Nim::SubscriptionSeq GetSubscriptions() override;
  long ProbeHandover(const std::string& id) override;

  // The notification agent and the pumps.
  bool StartNotifications(NotificationMode mode) override;
  void StopNotifications() override;
  bool IsListening() override;
  bool StartSync(nim::protocol::CContext& sync_context, bool incremental) override;
  bool OpenListingMemory(const std::string& sync_store_path) override;
  void StopSyncIterator();
  long EnqueueNotification(std::unique_ptr<std::vector<std::string>> lines,
                           std::unique_ptr<nim::protocol::CContext> context) override;
  bool WithdrawNotification(const nim::protocol::CContext& request) override;
  void HoldNotifications() override;
  void ReleaseNotifications();
  std::vector<std::unique_ptr<nim::protocol::CContext>> DiscardNotifications() override;
  void HoldSyncQueue() override;
  void ReleaseSyncQueue() override;
  void DiscardSyncQueue() override;
  long NextTransactionNumber() override;
  void DispatchObject(ItemPtr item);
  void ReportStatus(int code) override;

  // Updates and results from the router.
  Nim::UpdateResult Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_var& msg,
                           nim::protocol::CContext* writeback_context) override;
  void ExecAgentCommand(const std::string& name, nim::protocol::CContext& context) override;
  void EndTransaction(const std::string& qid) override;
  bool HeldChanges(std::string* since, int* count) override;
  bool ReadHeldChanges(const std::string& since) override;

  // What the pumps hold, and whether they are held.
  size_t QueuedNotifications() { return notification_pump_->Size(); }
  bool NotificationsHeld() { return notification_pump_->IsHeld(); }
  bool SyncQueueHeld() { return sync_pump_->IsHeld(); }
  // The governor's places taken, reserved and in flight.
  int OpenTransactions() { return governor_.Outstanding(); }

 private:
  void NeverHoldNotifications() override;
  void NotificationCallback(ItemPtr item);
  // Tells a driver that declares "ChangesTaken" (CHANGE_TAKEN) that the
  // router took the change of this context.
  void TellChangeTaken(const nim::protocol::CContext& context);
  void SyncCallback(ItemPtr item);
  // Takes the item's place in the governor unless it has one. While it
  // waits, the router is probed: kRouterLost when it is gone.
  Admission Admit(QueueItem& item, const std::atomic<bool>& cancel) override;
  void InterruptAdmission() override;
  void QueueSyncItem(ItemPtr item) override;
  // False when the router held is gone (not merely slow or busy).
  bool RouterAnswers();
  // Keeps the context of a change or synchronisation object from the moment
  // it goes out until its endTrans.
  void TrackInFlight(const QueueItem& item);
  void UntrackInFlight(long qid);
  // The router that held the transactions in flight is gone: they wait for
  // their outcome from the next router (a sync engine restored from its
  // journal reports it), never dropped in silence.
  void AwaitOutcomeFromNextRouter();
  // Notes that the agent is told the verdict on the change in flight the
  // context names; false when it was told one already.
  bool NoteVerdict(const nim::protocol::CContext& context);
  // A new router is attached: what waits for an outcome is given
  // outcome_wait from now.
  void StartOutcomeBound();
  // Rejects to the driver's agent each change whose outcome did not come in
  // time.
  void OutcomeWatchThread();
  // Gives up the governor places of dropped items and frees them.
  void DropItems(std::vector<ItemPtr> items);
  std::string DsmId();
  // The master's validation of a change this DSM reported, whose requester
  // waits for its verdict: success while the driver says it still waits.
  Nim::UpdateResult ValidateOwnChange(const nim::protocol::CContext& context, Nim::UpdateMsg_var& msg);

  const ProcessorTimings timings_;
  DriverSetup setup_{*this, *this, timings_};
  UpdateApplier updates_{*this, timings_.set_aside_after};

  StatusRelay status_;

  std::mutex dispatch_mutex_;
  std::recursive_mutex router_mutex_;
  Nim::Router_var router_;
  Nim::SubscriberID subscriber_id_ = 0;

  std::recursive_mutex listening_mutex_;
  std::atomic<bool> listening_{false};

  // What the router took of each object, for a driver that lists its
  // device only in full; opened only for such a driver.
  ListingMemory memory_;
  // The router's answer to the last attach: changes wait for this DSM.
  std::atomic<bool> router_queue_held_{false};
  SyncIterator sync_{*this, *this, memory_};

  std::mutex counter_mutex_;
  long next_transaction_ = 0;

  // A change or synchronisation object sent to the router and not yet
  // closed by its endTrans, in the order sent.
  struct InFlight {
    long qid;
    ItemType type;
    std::unique_ptr<nim::protocol::CContext> context;
    // The attachment it was sent under: a router closes in order only what
    // it was sent itself.
    long attachment = 0;
    // Sent to a router that was lost before it closed it; only its own
    // endTrans closes it now.
    bool orphaned = false;
    // The agent was told its verdict: it is never rejected for an unknown
    // outcome, nor told again.
    bool verdict_told = false;
    // When an orphaned entry is given up; max() until a new router is
    // attached.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  };
  // in_flight_mutex_ guards in_flight_ and attachment_; taken
  // after router_mutex_ and never held while the driver is called.
  std::mutex in_flight_mutex_;
  std::vector<InFlight> in_flight_;
  long attachment_ = 0;
  // The latest changes closed after their verdict was told, oldest first:
  // an engine restored from its journal may deliver such a change again,
  // and its repeated verdict is not passed on. Guarded by in_flight_mutex_.
  static constexpr size_t kSettledKept = 4096;
  std::deque<long> settled_;
  std::condition_variable outcome_changed_;
  // Sleeps under in_flight_mutex_ on outcome_changed_.
  nim::thread::WorkerThread outcome_thread_{in_flight_mutex_, outcome_changed_};
  // Caller holds in_flight_mutex_.
  void RememberSettledLocked(long qid);
  // Called without in_flight_mutex_: it calls the driver's agent.
  void RejectUnknownOutcome(std::vector<InFlight>& expired);
  // The change the notification pump has taken off its queue, from then
  // until it was sent or put back: a withdrawal marks it while it waits for
  // the governor; once it is being sent it can no longer be withdrawn.
  // Guarded by in_hand_mutex_ (taken after a pump's queue lock, never
  // before).
  struct InHand {
    const QueueItem* item = nullptr;
    bool sending = false;
    bool withdrawn = false;
  };
  std::mutex in_hand_mutex_;
  InHand in_hand_;

  std::atomic<bool> stopping_{false};
  TransactionGovernor governor_;
  // Built last and stopped first: their threads use everything above.
  std::unique_ptr<Pump> sync_pump_;
  std::unique_ptr<Pump> notification_pump_;
};

}  // namespace nim::dsmhost
