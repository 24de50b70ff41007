#pragma once
// The DSM's state machine: the stored DSMState, the states a pause and a
// router error return to, and the fixed entry actions a change of state runs
// on the processor (notifications on or off, the two queues held, released
// or emptied, the driver unloaded, recovery from a device error).

#include <omniORB4/CORBA.h>
#include <dsm.hh>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "dsmhost/processor.h"
#include "dsmhost/sync_bookkeeping.h"

namespace nim::dsmhost {

// state_mutex_ (recursive) guards the stored state's changes, the two return
// states, the autorecovery and agent-lost flags and every call of the state
// machine into the processor; it is taken before any lock of the processor.
//
// state_ is written only under state_mutex_ and may be read without it:
// threads of the driver read it that way, so that a driver thread never
// waits on the state lock while a state change waits on the driver.
class DsmStateMachine {
 protected:
  using StateLock = std::unique_lock<std::recursive_timed_mutex>;

  // Without bookkeeping, an unrecorded one is used.
  DsmStateMachine(std::unique_ptr<DSMProcessorInterface> processor,
                  std::unique_ptr<SyncBookkeeping> bookkeeping);
  virtual ~DsmStateMachine() = default;

  // Starts a detach of the router; a device error that cannot be recovered
  // from detaches.
  virtual void DetachRouter(CORBA::Boolean queue_at_router) = 0;
  // The DSM has just entered running (the state lock held).
  virtual void EnteredRunning() {}

  bool IsInState(std::initializer_list<Nim::DSMState> states);
  void SetState(Nim::DSMState target);
  void EnterDeviceErrorState();
  void EnterReadyState();
  // Empties the change queue and tells the driver that each change it held
  // was not sent.
  void DiscardAndRejectNotifications();
  bool AutoRecover();
  // Marks the local store out of sync from the oldest change the driver
  // still holds, so that a later run reads the device's changes from there.
  void KeepHeldChanges();
  // With such a mark, asks the driver to read them (it reports when they
  // are passed on, and the mark goes then).
  void ReadHeldChanges();

  std::unique_ptr<SyncBookkeeping> bookkeeping_;

  std::recursive_timed_mutex state_mutex_;
  std::atomic<Nim::DSMState> state_{Nim::null};
  Nim::DSMState router_error_return_ = Nim::invalid;
  Nim::DSMState pause_return_ = Nim::invalid;
  std::atomic<bool> autorecovery_{false};
  bool agent_lost_ = false;

  // The processor's threads report to the owner until the owner's
  // destructor has stopped them: the owner lets it go first, before every
  // member those threads use.
  std::unique_ptr<DSMProcessorInterface> processor_;
};

}  // namespace nim::dsmhost
