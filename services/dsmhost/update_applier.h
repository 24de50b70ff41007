#pragma once
// Applies the router's changes and write-backs through the driver and tells
// the driver's agent the outcome of the changes it sent.

#include <omniORB4/CORBA.h>
#include <change_flow.hh>
#include <dsm.hh>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dsmhost/sync_bookkeeping.h"
#include "protocol/context.h"
#include "protocol/dsm_protocol.h"

namespace nim::dsmhost {

// The driver serialises its calls; the applier remembers only the last
// change the driver failed with an exception, in memory and, once bound to
// one, in the DSM's local store, so that a restarted host still knows it.
//
// A driver exception is the device's trouble or the change's. The router
// resends a change answered with DSMFailure until it is taken, so a change
// the device can never take must not be answered so for ever: one that
// fails again on a session made anew after its last failure (or, for an
// exception other than a lost connection, fails twice in a row) cannot be
// applied (a driver that renews its session by itself within a call, and
// never reports it, leaves the decision to the router's own bound). It is
// answered `failure` with the message type unfixedError,
// which tells the router to set it aside, and logged at error level with
// its transaction id and the object it names. A device that stays lost
// makes no new session, so its changes are never set aside. A change the
// store remembers failed before every session this process made.
class UpdateApplier {
 public:
  explicit UpdateApplier(nim::protocol::DSMProtocol& driver) : driver_(driver) {}

  // The key attributes of each type, to name an object in messages.
  void SetObjectKeys(std::map<std::string, std::vector<std::string>> keys);
  // Keeps the change that last failed in `record` as well (null: in memory
  // only), and takes the one it holds. The record must outlive the applier
  // or be replaced first.
  void KeepFailedChangeIn(SyncBookkeeping* record);

  // Applies a change through the driver. `msg` may be left null. A
  // write-back passes its context; otherwise the descriptor's is read.
  // Raises DSMFailure on a driver exception, unless the change cannot be
  // applied (above).
  Nim::UpdateResult Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_var& msg,
                           nim::protocol::CContext* writeback_context);
  // "<type> <key values>" of a change's lines, for messages.
  std::string ObjectOf(const Nim::ChangeDescriptor& cd);
  // Tells the driver's agent, whatever it was told before; failures are
  // logged, never raised.
  void TellAgent(const std::string& name, nim::protocol::CContext& context);

 private:
  struct FailedChange {
    std::string identity;  // transaction id and digest of the lines
    // The driver's SessionsOpened() when its call ended; 0 for one that
    // failed before this process started.
    uint64_t sessions = 0;
  };
  // Whether the change that failed with `code` cannot be applied; otherwise
  // it is remembered for its next try.
  bool CannotApply(const std::string& identity, int code);
  void Forget(const std::string& identity);
  // Replaces the remembered change, in the record too when it differs.
  void Remember(std::optional<FailedChange> failed);

  nim::protocol::DSMProtocol& driver_;
  std::mutex mutex_;  // guards the members below
  std::map<std::string, std::vector<std::string>> object_keys_;
  SyncBookkeeping* record_ = nullptr;
  std::optional<FailedChange> failed_;
  uint64_t sessions_before_ = 0;  // SessionsOpened() when the present call began
};

}  // namespace nim::dsmhost
