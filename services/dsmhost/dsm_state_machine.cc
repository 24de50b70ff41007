#include "dsmhost/dsm_state_machine.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"

using nim::protocol::CContext;

namespace nim::dsmhost {

using Nim::DSMState;

DsmStateMachine::DsmStateMachine(std::unique_ptr<DSMProcessorInterface> processor,
                                 std::unique_ptr<SyncBookkeeping> bookkeeping)
    : bookkeeping_(bookkeeping ? std::move(bookkeeping)
                               : std::make_unique<UnrecordedSyncBookkeeping>()),
      processor_(std::move(processor)) {}

bool DsmStateMachine::IsInState(std::initializer_list<DSMState> states) {
  StateLock lock(state_mutex_);
  return std::find(states.begin(), states.end(), state_.load()) != states.end();
}

void DsmStateMachine::SetState(DSMState target) {
  // Held for the whole change, so nobody sees the entry actions half done.
  StateLock lock(state_mutex_);
  const DSMState current = state_.load();
  switch (target) {
    case Nim::null:
      processor_->UnloadDriver();
      break;
    case Nim::detached:
      if (current == Nim::deviceError) return;
      break;
    case Nim::ready:
      EnterReadyState();
      break;
    case Nim::synchronizing:
      processor_->HoldNotifications();
      processor_->ReleaseSyncQueue();
      break;
    case Nim::running:
      // Stored before the agent starts: a change the driver delivers as
      // soon as it listens must find the DSM running, or it is refused.
      state_.store(Nim::running);
      if (!processor_->StartNotifications(NotificationMode::kRunning)) {
        state_.store(current);
        SetState(Nim::deviceError);
        return;
      }
      ReadHeldChanges();
      break;
    case Nim::paused:
      processor_->HoldNotifications();
      processor_->HoldSyncQueue();
      // Coming back from a router error into the pause keeps the state the
      // pause returns to; taking routerError would make Resume loop there.
      if (current != Nim::routerError) pause_return_ = current;
      break;
    case Nim::deviceError:
      EnterDeviceErrorState();
      return;
    case Nim::routerError:
      if (current == Nim::deviceError) {
        LogId(log::kWarning, IDS_ROUTER_ERROR_IN_DEVICE_ERROR);
        return;
      }
      // A second router error keeps the state to return to, or the DSM
      // would return to routerError itself after the next attach.
      if (current != Nim::routerError) router_error_return_ = current;
      processor_->HoldNotifications();
      processor_->HoldSyncQueue();
      break;
    default:
      LogId(log::kWarning, IDS_INVALID_TARGET_STATE, static_cast<int>(target));
      return;
  }
  state_.store(target);
  if (target == Nim::running) EnteredRunning();
}

void DsmStateMachine::EnterReadyState() {
  processor_->StopNotifications();
  DiscardAndRejectNotifications();
  processor_->DiscardSyncQueue();
  bookkeeping_->ResetSyncFlags(processor_->HasRealTimeNotification());
}

void DsmStateMachine::DiscardAndRejectNotifications() {
  std::vector<std::unique_ptr<CContext>> dropped = processor_->DiscardNotifications();
  for (auto& context : dropped) {
    if (!context) continue;
    // The driver accepted this change and may hold its source waiting for
    // a verdict: tell it the change went nowhere.
    LogMessage(log::kWarning, "Change %s was not sent to the router and is rejected.",
               context->Get("_tid").c_str());
    processor_->ExecAgentCommand("REJECT", *context);
  }
}

void DsmStateMachine::EnterDeviceErrorState() {
  int outcome;
  const bool recovered = autorecovery_.load() && AutoRecover();
  if (recovered) {
    if (agent_lost_) {
      bookkeeping_->ResetSyncFlags(processor_->HasRealTimeNotification());
      outcome = IDS_RECOVERED_OUT_OF_SYNC;
    } else {
      outcome = IDS_RECOVERED;
    }
  } else {
    // The process may be ended now: what the driver took from the device
    // and has not passed on would go with it.
    KeepHeldChanges();
    // The detach worker waits for the state lock, so it finds deviceError
    // and leaves the state there.
    DetachRouter(true);
    outcome = IDS_NOT_RECOVERED;
    state_.store(Nim::deviceError);
  }
  agent_lost_ = false;
  std::string text = DsmText(outcome);
  if (!text.empty() && text.back() != ' ') text += ' ';
  text += DsmText(IDS_DEVICE_ERROR_ENCOUNTERED);
  LogText(recovered ? log::kWarning : log::kError, text);
}

void DsmStateMachine::KeepHeldChanges() {
  std::string since;
  int count = 0;
  if (!processor_->HeldChanges(&since, &count) || since.empty()) return;
  bookkeeping_->MarkOutOfSync(since);
  LogMessage(log::kError,
             "OUT OF SYNC: %d changes of the device since %s were not passed on; the device's changes since %s are "
             "read again when the DSM next runs.",
             count, since.c_str(), bookkeeping_->OutOfSyncMark().c_str());
}

void DsmStateMachine::ReadHeldChanges() {
  const std::string since = bookkeeping_->OutOfSyncMark();
  if (since.empty()) return;
  if (!processor_->ReadHeldChanges(since)) {
    LogMessage(log::kWarning, "The device's changes since %s that an earlier run held could not be asked for; the "
               "out-of-sync mark stays.", since.c_str());
    return;
  }
  // The mark stays until the driver reports that it passed them on.
  LogMessage(log::kInformation, "The device's changes since %s that an earlier run held are read again.",
             since.c_str());
}

bool DsmStateMachine::AutoRecover() {
  LogId(log::kInformation, IDS_AUTO_RECOVERY_ATTEMPT);
  bool ok = processor_->ReconnectDevice();
  if (ok && agent_lost_) ok = processor_->ReattachAgent();
  if (ok) {
    LogId(log::kInformation, IDS_AUTO_RECOVERY_OK);
  } else {
    LogId(log::kWarning, IDS_AUTO_RECOVERY_FAILED);
  }
  return ok;
}

}  // namespace nim::dsmhost
