#pragma once
// What the DSM servant needs of the part of the host that drives the driver
// and talks to the router. The servant owns one such processor and calls it
// under its state lock; the processor reports back through the status sink.

#include <omniORB4/CORBA.h>
#include <change_flow.hh>
#include <dsm.hh>

#include <memory>
#include <map>
#include <string>
#include <vector>

#include "protocol/context.h"
#include "protocol/gw_protocol_listener.h"

namespace nim::dsmhost {

class SyncBookkeeping;

// Status codes a processor reports to the servant.
enum ProcessorStatus : int {
  kStatusBusy = 0,
  kStatusSyncStarting = 1,
  kStatusSyncComplete = 2,
  kStatusSyncAborted = 3,
  kStatusAutoRun = 4,
  kStatusDeviceError = 5,
  kStatusRouterError = 6,
  // A synchronisation sent what the device listed but held back removals
  // it could not trust: its types are not synchronised.
  kStatusSyncIncomplete = 7,
};

// Implemented by the servant. A processor calls it from its pump and
// iterator threads while holding none of its own locks: the servant may take
// its state lock here, and the state lock is always taken before any lock
// of the processor.
class ProcessorStatusSink {
 public:
  virtual ~ProcessorStatusSink() = default;
  virtual void NotifyProtocolStatus(int code) = 0;
  // The router took a change of the device (its context as sent): what it
  // has need not be read from the device again.
  virtual void ChangeAccepted(const nim::protocol::CContext& context) {}
  // A change or a synchronisation object of the device is about to go to
  // the router (again, after a failed call): its context may still be
  // added to.
  virtual void HandingOver(nim::protocol::CContext& context, const std::vector<std::string>& lines,
                           bool sync_object) {}
};

// The DSM's settings read from its configuration by Initialize.
struct DsmSettings {
  std::string dsm_id;
  std::string name;
  bool autorecovery = false;
  bool writeback = false;
  // Type name -> the attributes that name an object of it (the type
  // section's "Keys" or "Key"), for messages about one change.
  std::map<std::string, std::vector<std::string>> object_keys;
};

enum class NotificationMode {
  kRunning,        // changes are sent to the router as they come
  kQueuedForSync,  // changes are numbered and queued, sent once the DSM runs
};

// The servant destroys its processor before the state the processor's
// threads report into; a processor's destructor therefore stops its own
// threads (and the driver's) before it frees anything they use.
class DSMProcessorInterface {
 public:
  virtual ~DSMProcessorInterface() = default;

  // Given right after construction. Given null, no report starts any more
  // and one in progress is waited for: the owner does so before it lets the
  // processor go.
  virtual void SetStatusSink(ProcessorStatusSink* sink) = 0;

  // Reads the configuration and loads the driver (a re-initialisation keeps
  // the loaded driver), with the listener attached to it. Raises DSMFailure
  // with the reason when the driver cannot be loaded.
  virtual DsmSettings Initialize(const Nim::DataStoreInfo& info, bool reinitialize,
                                 nim::protocol::GWProtocolListener* listener) = 0;
  // Where the change the device last failed is kept across restarts (null:
  // nowhere); the servant keeps the record until the processor is gone.
  virtual void KeepFailedChangeIn(SyncBookkeeping* record) {}
  virtual void UnloadDriver() = 0;
  // Connects the driver and attaches to the router; false when the driver
  // cannot connect. Raises DSMFailure when the router cannot be reached.
  virtual bool Attach(Nim::Router_ptr router, Nim::DSMCallback_ptr callback) = 0;
  // Detaches from the router (the flag asks it to keep queuing); router
  // failures are logged and the detach completes locally.
  virtual void Detach(bool queue_at_router) = 0;
  // Whether the router answered the last attach with changes queued for
  // this DSM that it has not yet said it delivered (RouterDeliveredQueue).
  virtual bool RouterHoldsQueuedChanges() { return false; }
  virtual void RouterDeliveredQueue() {}
  virtual bool ReconnectDevice() = 0;
  virtual bool ReattachAgent() = 0;
  virtual Nim::SubscriptionSeq GetSubscriptions() = 0;
  // Asks the router whether it took the change handed over under this id:
  // nim::protocol::kHandoverTaken or kHandoverNotTaken; anything else when
  // it cannot tell (no router, a failed call, an engine that does not know
  // the question).
  virtual long ProbeHandover(const std::string& id) { return 0; }

  virtual bool StartNotifications(NotificationMode mode) = 0;
  virtual void StopNotifications() = 0;
  virtual bool IsListening() = 0;
  // Whether the driver reports its changes as they happen (its capability
  // "RealTimeNotification", "1" unless it says otherwise).
  virtual bool HasRealTimeNotification() = 0;
  // Starts a synchronisation described by the context; the driver may write
  // into it (for example the time the synchronisation is complete through).
  // `incremental`: the request was not an operator's full synchronisation
  // (an incremental one, or one the host started itself), so what the
  // router already has as it is need not go again, and removals inferred
  // from what the device did not list are bounded.
  virtual bool StartSync(nim::protocol::CContext& sync_context, bool incremental) = 0;
  // Where to keep what was passed on of each object, for a driver that can
  // only list its device in full (see ListingMemory); the path of the local
  // sync store it goes beside, empty when there is none. Answers whether
  // the memory is open.
  virtual bool OpenListingMemory(const std::string& sync_store_path) { return false; }
  // Takes the change; answers its transaction number, or -1 when it was not
  // queued (it is then freed).
  virtual long EnqueueNotification(std::unique_ptr<std::vector<std::string>> lines,
                                   std::unique_ptr<nim::protocol::CContext> context) = 0;
  // Drops a change that is still waiting to be sent, named by the
  // request's "clientNumber", "clientConnector" and "_tid" (the driver
  // withdraws it before telling its source it was not applied); true when it
  // was dropped, false when it is already on its way to the router or not
  // known.
  virtual bool WithdrawNotification(const nim::protocol::CContext& request) { return false; }
  virtual void HoldNotifications() = 0;
  // Empties the change queue and hands back the contexts of the changes it
  // held, so that the driver can be told they were not sent.
  virtual std::vector<std::unique_ptr<nim::protocol::CContext>> DiscardNotifications() = 0;
  virtual void HoldSyncQueue() = 0;
  virtual void ReleaseSyncQueue() = 0;
  virtual void DiscardSyncQueue() = 0;

  // Applies a change through the driver. `msg` may be left null. A
  // write-back passes its context; otherwise the processor reads the
  // descriptor's. Raises DSMFailure on a driver exception.
  virtual Nim::UpdateResult Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_var& msg,
                                   nim::protocol::CContext* writeback_context) = 0;
  // Tells the driver's agent the outcome of a change ("COMMIT", "REJECT"...);
  // failures are logged, never raised.
  virtual void ExecAgentCommand(const std::string& name, nim::protocol::CContext& context) = 0;
  // Closes the transaction with this queue number, and every older one.
  virtual void EndTransaction(const std::string& qid) = 0;
  // The device's changes the driver took and has not yet passed on: true
  // with the time stamp of the oldest (in the driver's own form) and their
  // count; false when it holds none or cannot tell.
  virtual bool HeldChanges(std::string* since, int* count) { return false; }
  // Asks the driver to read the device's changes since the stamp again (an
  // earlier run held them when it ended); whether it took the request.
  virtual bool ReadHeldChanges(const std::string& since) { return false; }
};

}  // namespace nim::dsmhost
