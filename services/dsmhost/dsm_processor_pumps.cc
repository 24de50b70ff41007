// The processor's outbound road: the notification agent, the two pumps,
// the dispatch to the router and the changes in flight.
#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"
#include "dsmhost/dsm_processor.h"
#include "dsmhost/queue_item.h"
#include "orb/call_timeout.h"

using nim::protocol::CContext;
using nim::protocol::DSProtocolException;
using nim::protocol::kContextSeparator;

namespace nim::dsmhost {
namespace {

int NotifyTitle(ItemType type) {
  switch (type) {
    case ItemType::kChange: return IDS_NOTIFY_CHANGE;
    case ItemType::kSyncObject: return IDS_NOTIFY_SYNC;
    case ItemType::kEndOfSync: return IDS_NOTIFY_END_OF_SYNC;
    case ItemType::kAbortSync: return IDS_NOTIFY_ABORT_SYNC;
  }
  return IDS_NOTIFY_CHANGE;
}

}  // namespace

long DSMProcessor::NextTransactionNumber() {
  std::lock_guard<std::mutex> lock(counter_mutex_);
  return next_transaction_++;
}

// ---- Notification agent -------------------------------------------------------

bool DSMProcessor::StartNotifications(NotificationMode mode) {
  std::lock_guard<std::recursive_mutex> lock(listening_mutex_);
  HoldNotifications();
  // Set first: a change the driver delivers while it starts is taken.
  listening_.store(true);
  try {
    Listen(1);
  } catch (const DSProtocolException& ex) {
    listening_.store(false);
    LogId(log::kError, IDS_START_NOTIFY_EXCEPTION, ex.Remarks());
    return false;
  }
  if (!GetStatus().AgentOk()) {
    LogId(log::kError, IDS_AGENT_NOT_STARTED);
    return false;
  }
  if (mode == NotificationMode::kRunning) ReleaseNotifications();
  LogId(log::kInformation, IDS_AGENT_STARTED, mode == NotificationMode::kRunning ? "running" : "queued-for-sync");
  return true;
}

void DSMProcessor::StopNotifications() {
  std::lock_guard<std::recursive_mutex> lock(listening_mutex_);
  // Cleared first: a change delivered while the driver stops is refused
  // rather than waited for.
  listening_.store(false);
  try {
    Listen(0);
  } catch (const DSProtocolException& ex) {
    LogId(log::kWarning, IDS_STOP_NOTIFY_EXCEPTION, ex.Remarks());
  }
}

bool DSMProcessor::IsListening() { return listening_.load(); }

long DSMProcessor::EnqueueNotification(std::unique_ptr<std::vector<std::string>> lines,
                                       std::unique_ptr<CContext> context) {
  // Read without the listening lock: this is the driver's thread, and a
  // start or stop holding that lock may be waiting on the driver.
  if (stopping_.load() || !listening_.load()) return -1;
  const long number = NextTransactionNumber();
  notification_pump_->PushBack(
      NewItem(ItemType::kChange, number, nullptr, std::move(context), std::move(lines)));
  return number;
}

void DSMProcessor::TellChangeTaken(const CContext& context) {
  // Only a driver that says so hears it: one that saves how far it has
  // read its device keeps a change until the router has taken it.
  try {
    CContext capabilities;
    GetCapabilities(capabilities);
    if (capabilities.Get("ChangesTaken", "0") != "1") return;
    CContext told(context);
    DSMProtocol::ExecAgentCommand("CHANGE_TAKEN", &told);
  } catch (const DSProtocolException& ex) {
    LogId(log::kWarning, IDS_PROTOCOL_EXCEPTION, ex.Remarks());
  }
}

// ---- Pumps ----------------------------------------------------------------------

namespace {

// Whether the item is the change the request names: its number, and the
// connection and connector it came through.
bool IsRequestedChange(const QueueItem& item, const CContext& request) {
  if (item.type != ItemType::kChange || !item.context) return false;
  const std::string tid = request.Get("_tid");
  return !tid.empty() && tid == std::to_string(item.qid) &&
         item.context->Get("clientNumber") == request.Get("clientNumber") &&
         item.context->Get("clientConnector") == request.Get("clientConnector");
}

}  // namespace

bool DSMProcessor::WithdrawNotification(const CContext& request) {
  ItemPtr item = notification_pump_->TakeIf(
      [&request](const QueueItem& queued) { return IsRequestedChange(queued, request); });
  if (!item) {
    std::lock_guard<std::mutex> lock(in_hand_mutex_);
    if (in_hand_.item == nullptr || in_hand_.sending || !IsRequestedChange(*in_hand_.item, request)) return false;
    in_hand_.withdrawn = true;
  } else if (item->admitted) {
    governor_.Forget(item->qid);
  }
  LogMessage(log::kWarning, "Change %s withdrawn by the driver: it is not sent to the router.", request.Get("_tid").c_str());
  return true;
}

void DSMProcessor::HoldNotifications() { notification_pump_->Hold(); }

void DSMProcessor::ReleaseNotifications() { notification_pump_->Release(); }

std::vector<std::unique_ptr<CContext>> DSMProcessor::DiscardNotifications() {
  std::vector<ItemPtr> items = notification_pump_->Clear();
  std::vector<std::unique_ptr<CContext>> contexts;
  for (ItemPtr& item : items) {
    if (item->admitted) governor_.Forget(item->qid);
    contexts.push_back(std::move(item->context));
  }
  return contexts;
}

void DSMProcessor::HoldSyncQueue() {
  LogId(log::kTrace, IDS_SYNC_QUEUE_HELD);
  sync_pump_->Hold();
}

void DSMProcessor::ReleaseSyncQueue() {
  LogId(log::kTrace, IDS_SYNC_QUEUE_RUNNING);
  sync_pump_->Release();
}

void DSMProcessor::DiscardSyncQueue() {
  LogId(log::kTrace, IDS_SYNC_QUEUE_DISCARDED);
  DropItems(sync_pump_->Clear());
}

void DSMProcessor::QueueSyncItem(ItemPtr item) { sync_pump_->PushBack(std::move(item)); }

void DSMProcessor::InterruptAdmission() { governor_.Interrupt(); }

void DSMProcessor::DropItems(std::vector<ItemPtr> items) {
  // A dropped item never gets its endTrans: its place must not stay taken.
  for (const ItemPtr& item : items) {
    if (item->admitted) governor_.Forget(item->qid);
  }
}

Admission DSMProcessor::Admit(QueueItem& item, const std::atomic<bool>& cancel) {
  if (item.admitted) return Admission::kAdmitted;
  bool lost = false;
  const auto probe = [&] {
    lost = !RouterAnswers();
    return !lost;
  };
  if (governor_.Check(item.qid, &cancel, probe) == TransactionGovernor::Admission::kCancelled) {
    return lost ? Admission::kRouterLost : Admission::kCancelled;
  }
  item.admitted = true;
  return Admission::kAdmitted;
}

bool DSMProcessor::RouterAnswers() {
  Nim::Router_var router;
  {
    // A dispatch or a detach holding the lock is talking to the router and
    // finds out for itself.
    std::unique_lock<std::recursive_mutex> lock(router_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || CORBA::is_nil(router_)) return true;
    router = Nim::Router::_duplicate(router_);
  }
  try {
    nim::orb::ScopedCallTimeout bound(std::min(timings_.router_probe_interval, timings_.router_call_bound));
    if (!router->_non_existent()) return true;
    LogMessage(log::kError, "The router no longer exists; its open transactions will not be closed.");
  } catch (const CORBA::SystemException& ex) {
    // A slow router is still a router.
    if (nim::orb::IsCallTimeout(ex)) return true;
    LogMessage(log::kError, "The router does not answer while transactions are open: %s", DescribeException(ex).c_str());
  }
  return false;
}

void DSMProcessor::NotificationCallback(ItemPtr item) {
  {
    std::lock_guard<std::mutex> lock(in_hand_mutex_);
    in_hand_ = InHand{item.get(), false, false};
  }
  const Admission admission = Admit(*item, stopping_);
  const bool admitted = admission == Admission::kAdmitted;
  bool withdrawn = false;
  {
    std::lock_guard<std::mutex> lock(in_hand_mutex_);
    withdrawn = in_hand_.withdrawn;
    in_hand_.sending = admitted && !withdrawn;
    // Put back, it is found on the queue again.
    if (!in_hand_.sending) in_hand_ = InHand{};
  }
  if (withdrawn) {
    if (item->admitted) governor_.Forget(item->qid);
    return;
  }
  if (!admitted) {
    if (admission == Admission::kRouterLost) notification_pump_->Block();
    notification_pump_->PushFront(std::move(item));
    if (admission == Admission::kRouterLost) ReportStatus(kStatusRouterError);
    return;
  }
  LogId(log::kTrace, IDS_DISPATCH_CHANGE);
  DispatchObject(std::move(item));
  std::lock_guard<std::mutex> lock(in_hand_mutex_);
  in_hand_ = InHand{};
}

void DSMProcessor::SyncCallback(ItemPtr item) {
  // A synchronisation object that failed to go out gave up its place; end
  // items never take one.
  if (item->type == ItemType::kSyncObject) {
    const Admission admission = Admit(*item, stopping_);
    if (admission != Admission::kAdmitted) {
      if (admission == Admission::kRouterLost) sync_pump_->Block();
      sync_pump_->PushFront(std::move(item));
      if (admission == Admission::kRouterLost) ReportStatus(kStatusRouterError);
      return;
    }
  }
  LogId(log::kTrace, IDS_DISPATCH_SYNC);
  DispatchObject(std::move(item));
}

void DSMProcessor::TrackInFlight(const QueueItem& item) {
  InFlight entry{item.qid, item.type, std::make_unique<CContext>()};
  if (item.context) *entry.context = *item.context;
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  entry.attachment = attachment_;
  in_flight_.push_back(std::move(entry));
}

void DSMProcessor::UntrackInFlight(long qid) {
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
    if (it->qid == qid) {
      in_flight_.erase(it);
      return;
    }
  }
}

void DSMProcessor::AwaitOutcomeFromNextRouter() {
  size_t changes = 0;
  size_t sync_objects = 0;
  {
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    for (InFlight& entry : in_flight_) {
      // The clock starts again at the next attach: the router that can
      // report the outcome is the one restored after this loss.
      entry.deadline = std::chrono::steady_clock::time_point::max();
      if (entry.orphaned) continue;
      entry.orphaned = true;
      if (entry.type == ItemType::kChange) {
        ++changes;
      } else {
        ++sync_objects;
      }
    }
  }
  if (changes + sync_objects == 0) return;
  LogMessage(log::kWarning,
             "The router was lost before it closed %zu change(s) and %zu synchronisation object(s); they wait "
             "for their outcome from the next router, at most %lld s after it is attached.",
             changes, sync_objects, static_cast<long long>(timings_.outcome_wait.count() / 1000));
}

void DSMProcessor::StartOutcomeBound() {
  {
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timings_.outcome_wait;
    for (InFlight& entry : in_flight_) {
      if (entry.orphaned && entry.deadline == std::chrono::steady_clock::time_point::max()) {
        entry.deadline = deadline;
      }
    }
  }
  outcome_changed_.notify_all();
}

void DSMProcessor::OutcomeWatchThread() {
  std::unique_lock<std::mutex> lock(in_flight_mutex_);
  while (!outcome_thread_.StopRequested()) {
    auto next = std::chrono::steady_clock::time_point::max();
    for (const InFlight& entry : in_flight_) {
      if (entry.orphaned) next = std::min(next, entry.deadline);
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      outcome_changed_.wait(lock);
      continue;
    }
    if (outcome_changed_.wait_until(lock, next) != std::cv_status::timeout) continue;
    const auto now = std::chrono::steady_clock::now();
    std::vector<InFlight> expired;
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      if (it->orphaned && it->deadline <= now) {
        // Rejected now unless told already: either way its verdict is given.
        RememberSettledLocked(it->qid);
        expired.push_back(std::move(*it));
        it = in_flight_.erase(it);
      } else {
        ++it;
      }
    }
    if (expired.empty()) continue;
    // The driver is called without the lock: its agent may take its time.
    lock.unlock();
    RejectUnknownOutcome(expired);
    lock.lock();
  }
}

void DSMProcessor::RejectUnknownOutcome(std::vector<InFlight>& expired) {
  const long long seconds = static_cast<long long>(timings_.outcome_wait.count() / 1000);
  size_t sync_objects = 0;
  for (InFlight& entry : expired) {
    if (entry.type != ItemType::kChange) {
      ++sync_objects;
      continue;
    }
    if (entry.verdict_told) {
      LogMessage(log::kInformation, "Change %s had its verdict before its router was lost; its end of transaction never came.",
                 entry.context->Get("_tid").c_str());
      continue;
    }
    const std::string tid = entry.context->Get("_tid");
    LogMessage(log::kWarning,
               "The outcome of change %s is unknown: the router it was sent to was lost and the next one did "
               "not report it in %lld s; it is rejected.",
               tid.c_str(), seconds);
    entry.context->Set("_message", "The outcome of transaction " + tid +
                                       " is unknown: the sync engine was lost before it closed the change and "
                                       "the next one did not report it; the change may not have reached the "
                                       "other data stores.");
    updates_.TellAgent("REJECT", *entry.context);
  }
  if (sync_objects > 0) {
    LogMessage(log::kWarning, "%zu synchronisation object(s) sent to a router that was lost were never confirmed; "
                  "synchronise again to be sure the other data stores hold them.",
               sync_objects);
  }
}

void DSMProcessor::EndTransaction(const std::string& qid) {
  // Only a number this host gave closes anything: an empty or foreign text
  // must not close transaction 0 and everything before it.
  if (qid.empty() || qid.size() > 18) return;
  for (const char c : qid) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return;
  }
  const long number = std::stol(qid);
  // A number sent to a lost router is no longer in the governor: its late
  // endTrans frees no place of the new router's changes.
  governor_.Release(number);
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  const auto found = std::find_if(in_flight_.begin(), in_flight_.end(),
                                  [number](const InFlight& entry) { return entry.qid == number; });
  if (found == in_flight_.end()) return;
  // The restored engine reports each change of the lost one on its own; a
  // live router closes in the order it was sent to: everything it was sent
  // before this number is closed with it, but nothing another router holds.
  const bool orphaned = found->orphaned;
  const long attachment = found->attachment;
  const auto closes = [&](const InFlight& entry) {
    return entry.qid == number || (!orphaned && !entry.orphaned && entry.attachment == attachment);
  };
  auto last = found + 1;
  for (auto it = in_flight_.begin(); it != last;) {
    if (!closes(*it)) {
      ++it;
      continue;
    }
    if (it->verdict_told) RememberSettledLocked(it->qid);
    it = in_flight_.erase(it);
    --last;
  }
}

void DSMProcessor::RememberSettledLocked(long qid) {
  settled_.push_back(qid);
  if (settled_.size() > kSettledKept) settled_.pop_front();
}

bool DSMProcessor::NoteVerdict(const CContext& context) {
  const std::string qid = context.Get("_qid");
  if (qid.empty() || context.Get("_tid") == "-1") return true;
  {
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    for (InFlight& entry : in_flight_) {
      if (entry.type != ItemType::kChange || std::to_string(entry.qid) != qid) continue;
      if (entry.verdict_told) return false;
      entry.verdict_told = true;
      return true;
    }
    if (std::any_of(settled_.begin(), settled_.end(), [&qid](long n) { return std::to_string(n) == qid; })) {
      return false;
    }
  }
  // Not in flight: an engine restored from its journal reports a change that
  // this host still holds for resending, because its Notify failed after the
  // lost engine had taken it. It has reached the router; sending it again
  // would deliver it twice.
  ItemPtr held = notification_pump_ ? notification_pump_->TakeIf([&qid](const QueueItem& item) {
    return item.type == ItemType::kChange && std::to_string(item.qid) == qid;
  })
                                    : nullptr;
  if (held) {
    if (held->admitted) governor_.Forget(held->qid);
    LogMessage(log::kInformation, "Change %s was reported by the router while it was held for resending; it is not sent again.",
               context.Get("_tid").c_str());
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    RememberSettledLocked(held->qid);
  }
  return true;
}

// ---- Dispatch ---------------------------------------------------------------------

void DSMProcessor::DispatchObject(ItemPtr item) {
  if (!item) return;
  // Named, and a change recorded as on its way, before the call, with no
  // lock of ours held (the servant writes its local sync store).
  if ((item->type == ItemType::kChange || item->type == ItemType::kSyncObject) && item->context && item->lines) {
    status_.ReportHandingOver(*item->context, *item->lines, item->type == ItemType::kSyncObject);
  }
  bool router_error = false;
  bool sent = false;
  {
    std::lock_guard<std::mutex> dispatch(dispatch_mutex_);
    Nim::ChangeDescriptor cd;
    cd.transID = -1;
    cd.trans_context =
        CORBA::string_dup(item->context ? item->context->AsString(kContextSeparator).c_str() : "");
    cd.source_name = CORBA::string_dup(DsmId().c_str());
    cd.sub_source = CORBA::string_dup("");
    cd.username = CORBA::string_dup(item->context ? item->context->Get("_originator").c_str() : "");
    cd.userpwd = CORBA::string_dup("");
    cd.OID = CORBA::string_dup("");
    if (item->lines) {
      cd.valStrings.length(static_cast<CORBA::ULong>(item->lines->size()));
      for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) {
        cd.valStrings[i] = CORBA::string_dup((*item->lines)[i].c_str());
      }
    }
    if (IsLogCategoryOn(kLogDispatch)) WriteCDToLog(cd, DsmText(NotifyTitle(item->type)).c_str());

    std::lock_guard<std::recursive_mutex> router(router_mutex_);
    LogMessage(log::kTrace, "DispatchObject has acquired Router lock.");
    if (!CORBA::is_nil(router_)) {
      cd.source_id = subscriber_id_;
      // The context is printed again only when someone reads trace lines.
      LogIdWith(log::kTrace, IDS_NOTIFY_CONTEXT, [&] {
        return CContext(static_cast<const char*>(cd.trans_context), kContextSeparator).PrintString("; ");
      });
      // In flight before the call: its endTrans may arrive before the call
      // returns.
      const bool governed = item->admitted;
      if (governed) {
        governor_.Sent(item->qid);
        TrackInFlight(*item);
      }
      try {
        nim::orb::ScopedCallTimeout bound(timings_.router_call_bound);
        const Nim::TransID id = router_->Notify(subscriber_id_, cd);
        LogId(log::kTrace, IDS_NOTIFY_TRANSACTION, static_cast<int>(id));
        sent = true;
      } catch (const CORBA::SystemException& ex) {
        LogId(log::kError, IDS_NOTIFY_SYSTEM_EXCEPTION, DescribeException(ex).c_str());
        router_error = true;
      } catch (...) {
        LogMessage(log::kError, "Unknown error in DispatchObject()");
        router_error = true;
      }
      if (!sent && governed) UntrackInFlight(item->qid);
    }
    if (!sent) {
      const bool change = item->type == ItemType::kChange;
      LogId(log::kTrace, IDS_DISPATCH_PUSHED_BACK, item->type == ItemType::kSyncObject ? "Sync" : "Notification");
      // It passes the governor again when it is taken anew. The pump keeps
      // it back until the next attach or release: without a router, or
      // with a broken one, a retry would only fail again.
      if (item->admitted) governor_.Forget(item->qid);
      item->admitted = false;
      Pump& pump = change ? *notification_pump_ : *sync_pump_;
      pump.Block();
      pump.PushFront(std::move(item));
    }
  }
  // Reported with no lock of ours held: the DSM takes its state lock here,
  // and a detach holding the state lock waits for the router lock.
  if (router_error) ReportStatus(kStatusRouterError);
  if (!sent) return;
  // The router has it: a catch-up need not bring it again as it is.
  if (item->lines && (item->type == ItemType::kChange || item->type == ItemType::kSyncObject)) {
    memory_.Passed(*item->lines);
  }
  if (item->type == ItemType::kChange && item->context) {
    status_.ReportAccepted(*item->context);
    TellChangeTaken(*item->context);
  }
  if (item->type == ItemType::kEndOfSync) {
    ReportStatus(kStatusSyncComplete);
    if (setup_.AutoRun()) ReportStatus(kStatusAutoRun);
  } else if (item->type == ItemType::kAbortSync) {
    if (item->context && item->context->Get(kRemovalsHeldBackKey) == "1") {
      // Everything listed went; only the removals did not.
      ReportStatus(kStatusSyncIncomplete);
      if (setup_.AutoRun()) ReportStatus(kStatusAutoRun);
    } else {
      ReportStatus(kStatusSyncAborted);
    }
  }
}

}  // namespace nim::dsmhost
