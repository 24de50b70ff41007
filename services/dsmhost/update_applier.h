#pragma once
// Applies the router's changes and write-backs through the driver and tells
// the driver's agent the outcome of the changes it sent.

#include <omniORB4/CORBA.h>
#include <change_flow.hh>
#include <dsm.hh>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dsmhost/sync_bookkeeping.h"
#include "protocol/context.h"
#include "protocol/earlier_try.h"
#include "protocol/dsm_protocol.h"

namespace nim::dsmhost {

// The driver serialises its calls; the applier remembers the changes the
// device failed lately (the newest `kFailedChangesKept`), in memory and,
// once bound to one, in the DSM's local store, so that a restarted host
// still knows them. Two changes that fail one behind the other keep each
// its own memory, so both can be set aside.
//
// A change that fails (a driver exception, or the driver's result
// "failure") may be the
// device's trouble or the change's. It is answered with DSMFailure, so
// that the router keeps it and offers it again, unless there is evidence
// that the device works and this change does not: the device took another
// change after this one first failed, and this one fails again at least
// `set_aside_after` after that first failure. Then it cannot be applied:
// it is answered `failure` with the message type unfixedError, which tells
// the router to set it aside, and logged at error level with its
// transaction id and the object it names. A fault that every change meets
// (a lost device, a server that refuses a kind of request for a while)
// lets no change through, so it sets nothing aside: the changes wait.
// A lost session (DSE_CONNECTION) is such a fault when other changes meet
// it too: it counts against a change only while no other change lost its
// session, and no connect to the device failed, since this change's first
// failure. Otherwise the change's memory starts again from this failure,
// so that a switch flapping between dropped sessions and refused logins
// sets no good change aside, while one whose every try alone loses the
// session still is. A login refused while a change is tried (the driver's
// reconnection) is no failure of the change. A result that leaves unknown
// whether the device made the change (indeterminate, or a result code no
// driver gives) counts as a lost session; the change's memory keeps that a
// try may have made it, and its next try tells the driver so
// (kMayHaveBeenMadeKey): the driver counts it made only when the device
// holds the change's values, and otherwise refuses it as without the loss
// ("already exists" alone says only that some object, perhaps another's,
// holds the key). A change
// the store remembers failed before this process started: it needs a
// change taken by this process (and other changes that lose their sessions in this process
// start its memory again as above). The state agent restarts a host it
// finds in device error, as it may after each lost session, so the
// memory of those losses cannot outlive the process.
class UpdateApplier {
 public:
  UpdateApplier(nim::protocol::DSMProtocol& driver, std::chrono::milliseconds set_aside_after)
      : driver_(driver), set_aside_after_(set_aside_after) {}

  // The key attributes of each type, to name an object in messages.
  void SetObjectKeys(std::map<std::string, std::vector<std::string>> keys);
  // The failed changes remembered; a newer one pushes the oldest out.
  static constexpr size_t kFailedChangesKept = 16;

  // Keeps the changes that failed in `record` as well (null: in memory
  // only), and takes the ones it holds. The record must outlive the applier
  // or be replaced first.
  void KeepFailedChangeIn(SyncBookkeeping* record);

  // Applies a change through the driver. `msg` may be left null. A
  // write-back passes its context; otherwise the descriptor's is read.
  // Raises DSMFailure when the change failed and may yet be applied
  // (above), and on a write-back's driver exception.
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
    std::chrono::system_clock::time_point since;  // its first failure
    uint64_t taken = 0;  // taken_ at its first failure; 0 for one from before this process
    // Since `since`, another change lost its session in this process.
    bool others_lost = false;
    uint64_t failed_connects = 0;  // the driver's FailedConnects() at `since`
    // A try of it ended with its outcome unknown: the device may have made it.
    bool outcome_unknown = false;
    // The driver's SessionsOpened() when it last lost its session (none:
    // kNoSession).
    uint64_t lost_session = kNoSession;
  };
  static constexpr uint64_t kNoSession = ~uint64_t{0};
  // A change failed with `reason` (`how` tells how, for the log; a lost
  // session when `session_lost`; the device may have made it when
  // `outcome_unknown`): raises DSMFailure, or answers it as one to set
  // aside.
  Nim::UpdateResult Failed(const Nim::ChangeDescriptor& cd, const std::string& identity, bool session_lost,
                           bool outcome_unknown, const std::string& reason, const std::string& how,
                           Nim::UpdateMsg* answer);
  // Whether the change that failed cannot be applied (`evidence` then says
  // why); otherwise it is remembered for its next try.
  bool CannotApply(const std::string& identity, bool session_lost, bool outcome_unknown, std::string* evidence);
  // Whether a remembered try of the change ended with its outcome unknown.
  bool MayHaveBeenMade(const std::string& identity);
  // The device took a change.
  void Took(const std::string& identity);
  // The change's memory goes, if it has one.
  void Forget(const std::string& identity);
  // Writes the remembered changes to the record, if any.
  void Record();

  nim::protocol::DSMProtocol& driver_;
  const std::chrono::milliseconds set_aside_after_;
  std::mutex mutex_;  // guards the members below
  std::map<std::string, std::vector<std::string>> object_keys_;
  SyncBookkeeping* record_ = nullptr;
  std::vector<FailedChange> failed_;  // oldest first
  uint64_t taken_ = 0;  // changes the device took in this process
};

}  // namespace nim::dsmhost
