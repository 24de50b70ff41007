#pragma once
// The DSM servant.
//
// Every DSM operation, router callback, driver message and processor status
// report is judged against the current DSMState of its state machine.

#include <omniORB4/CORBA.h>
#include <change_flow.hh>
#include <dsm.hh>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsmhost/dsm_host.h"
#include "dsmhost/dsm_state_machine.h"
#include "dsmhost/handover_ids.h"
#include "dsmhost/processor.h"
#include "dsmhost/sync_bookkeeping.h"
#include "dsmhost/worker_threads.h"
#include "protocol/context.h"
#include "protocol/ds_protocol_types.h"
#include "protocol/gw_protocol_listener.h"

namespace nim::dsmhost {

class StateReporter_impl;
class DSMCallback_impl;

// Locks, in the order they are taken: the state machine's state_mutex_
// (which also guards the write-back flag's changes), then
// sync_context_mutex_ (sync_context_), then the processor's own locks.
// detach_mutex_ guards detaching_ alone and is never held while waiting for
// anything else.
class DSM_impl : public POA_Nim::DSM,
                 public nim::protocol::GWProtocolListener,
                 public ProcessorStatusSink,
                 private DsmStateMachine {
 public:
  // Activates the state reporter ("state_reporter") and the callback
  // object ("cbimpl") in the host's internal POA. Without bookkeeping, an
  // unrecorded one is used.
  DSM_impl(DsmHost& host, std::unique_ptr<DSMProcessorInterface> processor,
           DsmTimings timings = {}, std::unique_ptr<SyncBookkeeping> bookkeeping = nullptr);
  // Joins the workers, then lets the processor go, then the rest.
  ~DSM_impl() override;

  // DSM
  Nim::StateReporter_ptr GetReporter() override;
  CORBA::Boolean AttachRouter(Nim::Router_ptr router) override;
  CORBA::Boolean Initialize(const Nim::DataStoreInfo& info) override;
  void DetachRouter(CORBA::Boolean queue_at_router) override;
  CORBA::Boolean Sync(const Nim::SeqStr& types, CORBA::Boolean full) override;
  CORBA::Boolean Run() override;
  CORBA::Boolean Pause() override;
  CORBA::Boolean Resume() override;
  CORBA::Boolean Exit() override;

  // StateReporter and DSMCallback, through their servants.
  Nim::DSMState GetState();
  Nim::UpdateResult Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_out msg);
  CORBA::Boolean ChangeRouter(Nim::Router_ptr router);
  void NotifyResult(const Nim::ChangeDescriptor& cd, Nim::UpdateResult result);
  Nim::SubscriptionSeq* GetSubscription();
  // The router delivered the changes it queued for the DSM: a
  // synchronisation that waited for them starts.
  void RouterQueueDelivered();

  // A message of the driver, on the driver's thread. Takes the lines and
  // the context (the library's listener keeps the keys that say where a
  // change stands in the device's history, "_timestamp" and "_historyId",
  // so that they go with it to the router); answers the change's
  // transaction number, or -1.
  using nim::protocol::GWProtocolListener::NotifyProtocolMessage;
  long NotifyProtocolMessage(nim::protocol::DSMessageType type, nim::protocol::DSProtocolStatus status,
                             std::vector<std::string>* lines, nim::protocol::CContext* context) override;
  // A status report of the processor (ProcessorStatus codes).
  void NotifyProtocolStatus(int code) override;
  void ChangeAccepted(const nim::protocol::CContext& context) override;
  void HandingOver(nim::protocol::CContext& context, const std::vector<std::string>& lines,
                   bool sync_object) override;

  // Joins every worker and refuses new ones; the exit deadline, once
  // started, still ends the process.
  void StopWorkers();

  Nim::StateReporter_ptr reporter() const { return reporter_.in(); }
  Nim::DSMCallback_ptr callback() const { return callback_.in(); }

 private:
  [[noreturn]] void ThrowInvalidState(const char* text);
  bool SetDetaching(bool on);
  bool IsDetaching();

  // Worker bodies.
  void DetachWorker(bool queue_at_router);
  void SyncRequest(Nim::SeqStr types, bool full);
  // Before a synchronisation reads the device: while the router holds
  // changes it queued for the DSM, waits until it says it delivered them,
  // at most DsmTimings::router_queue_wait (then warns and goes on). False
  // when the workers are being stopped.
  bool AwaitRouterQueue();
  static constexpr std::chrono::milliseconds kRouterQueuePoll{100};
  // A synchronisation request, the state lock held. A full one that
  // starts takes its types off the lost ones.
  // `operator_asked`: the request came through DSM::Sync; a synchronisation
  // the host starts itself sends only what changed.
  void SyncLocked(const Nim::SeqStr& types, bool full, bool operator_asked);
  // The device reported changes of the types lost: the host synchronises
  // them fully itself, at once when the DSM runs and no synchronisation
  // is under way, else once it runs again.
  void SyncLostTypes(const std::vector<std::string>& types);
  // False when no worker was started for it (none lost, a request under
  // way, no thread).
  bool StartLostTypesSync();
  void LostTypesSyncWorker();
  // The host's own synchronisation of the lost types did not start, or
  // was cut short (`what` says which): it is tried again after a pause
  // that grows, at most kOwnSyncRetries times in a row, each told. One
  // that did not start because the device did not answer, given up, starts
  // again when the device is next seen answering (DeviceAnswers), once for
  // each loss of changes.
  void RetryLostTypesSync(const char* what, bool device_unanswered = false);
  // A call to the device succeeded (the driver read a change, or opened its
  // connection): a given-up own synchronisation that waits for it starts
  // again, its retries counted anew. Without the state lock.
  void DeviceAnswers();
  // The host's own synchronisation ended without reading its types whole
  // (`what` says how), the state lock held: the DSM runs again, the types
  // stay lost, and the synchronisation is tried again.
  void OwnSyncFailed(const char* what);
  static constexpr int kOwnSyncRetries = 3;
  void EnteredRunning() override;
  // What AutoRun does: the DSM synchronising (or returning to it) runs.
  void ReturnToRunning();
  // Before an incremental synchronisation: asks the router whether it took
  // the change the last run was handing over, and records it as taken if
  // so, so that the catch-up neither loses it nor brings it twice.
  void SettleHandedOverChange();
  void EnterDeviceError(bool agent_lost);
  // The driver reports its agent opened: a DSM whose way to running failed
  // only because its agent did not listen then (a listener waiting for its
  // port) attaches to its router again and runs, without waiting for an
  // operator or the state agent. `lock` is the state lock, held or not.
  void RunOnceAgentListens(StateLock& lock);
  void StopProcess();
  void ExitDeadline();
  // False when the workers are being stopped.
  bool StartWorker(const char* what, std::function<void()> body);

  DsmHost& host_;
  const DsmTimings timings_;

  PortableServer::Servant_var<StateReporter_impl> reporter_servant_;
  PortableServer::Servant_var<DSMCallback_impl> callback_servant_;
  Nim::StateReporter_var reporter_;
  Nim::DSMCallback_var callback_;

  std::atomic<bool> writeback_{false};

  // The router of the last attach (guarded by state_mutex_), and whether a
  // run failed for want of the agent since (written under state_mutex_,
  // cleared without it by a detach, which must not wait; also cleared by
  // any attach or initialisation).
  Nim::Router_var attached_router_;
  std::atomic<bool> run_when_agent_opens_{false};
  // The host attaches to a router: the driver's notification agent closes
  // then by the host's own doing, no lost device.
  std::atomic<bool> attaching_router_{false};

  std::mutex detach_mutex_;
  bool detaching_ = false;

  std::atomic<int> sync_requests_{0};
  // The types whose lost changes wait for the host's own full
  // synchronisation; guarded by lost_types_mutex_ alone, which is taken
  // last.
  std::mutex lost_types_mutex_;
  std::vector<std::string> lost_types_;
  int own_sync_failures_ = 0;  // in a row, since changes were last lost
  // Given up because the device did not answer: waits for it to answer.
  bool own_sync_awaits_device_ = false;
  // Started again once for that since changes were last lost.
  bool own_sync_restarted_ = false;
  // The synchronisation under way is the host's own: at its end the DSM
  // runs again. Written under state_mutex_; read without it first, so that
  // the end of another synchronisation takes no state lock.
  std::atomic<bool> own_sync_{false};
  std::mutex sync_context_mutex_;
  nim::protocol::CContext sync_context_;

  HandoverIds handover_ids_;

  // Last member: joined first, while everything the workers use is alive.
  WorkerThreads workers_;
};

}  // namespace nim::dsmhost
