#include "dsmhost/dsm_impl.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "dsmhost/dsm_callback_impl.h"
#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"
#include "dsmhost/state_reporter_impl.h"

using nim::protocol::CContext;
using nim::protocol::DSMessageType;
using nim::protocol::DSProtocolStatus;
using nim::protocol::kContextSeparator;
using nim::protocol::MT_AGENT_CLOSED;
using nim::protocol::MT_AGENT_OPENED;
using nim::protocol::MT_CHANGE;
using nim::protocol::MT_DEVICE_CLOSED;
using nim::protocol::MT_DEVICE_OPENED;
using nim::protocol::MT_HELD_CHANGES;
using nim::protocol::MT_WITHDRAW_CHANGE;

namespace nim::dsmhost {
namespace {

using Nim::DSMState;

// The type names of a comma-separated list, blanks around them dropped.
std::vector<std::string> SplitTypeList(const std::string& text) {
  std::vector<std::string> types;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    size_t first = at;
    size_t last = end;
    while (first < last && text[first] == ' ') ++first;
    while (last > first && text[last - 1] == ' ') --last;
    if (last > first) types.push_back(text.substr(first, last - first));
    at = end + 1;
  }
  return types;
}

// A pause in seconds: whole ones as such ("5"), others to the millisecond
// ("0.25").
std::string SecondsText(std::chrono::milliseconds pause) {
  const long long ms = static_cast<long long>(pause.count());
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
  std::string shown = text;
  while (shown.back() == '0') shown.pop_back();
  return shown;
}

// The types a synchronisation context names ("type1", "type2", ...),
// joined by ", ".
std::string TypesOf(const CContext& context) {
  std::string named;
  for (int n = 1;; ++n) {
    const std::string type = context.Get("type" + std::to_string(n));
    if (type.empty()) break;
    named += (named.empty() ? "" : ", ") + type;
  }
  return named;
}

// The outcome of a change as the driver's agent is told it.
const char* ResultName(Nim::UpdateResult result) {
  switch (result) {
    case Nim::success: return "COMMIT";
    case Nim::modified: return "COMMIT_MODIFIED";
    case Nim::failure: return "REJECT";
    case Nim::ignored: return "COMMIT";
    case Nim::endTrans: return "END_TRANSACTION";
    default: return "UNKNOWN";
  }
}

CORBA::Object_ptr ActivateInternal(PortableServer::POA_ptr poa, const char* id,
                                   PortableServer::Servant servant) {
  PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(id);
  poa->activate_object_with_id(oid.in(), servant);
  return poa->id_to_reference(oid.in());
}

// Runs a function when the scope ends, however it ends.
template <typename Fn>
class OnExit {
 public:
  explicit OnExit(Fn fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  Fn fn_;
};

}  // namespace

DSM_impl::DSM_impl(DsmHost& host, std::unique_ptr<DSMProcessorInterface> processor,
                   DsmTimings timings, std::unique_ptr<SyncBookkeeping> bookkeeping)
    : DsmStateMachine(std::move(processor), std::move(bookkeeping)), host_(host), timings_(timings) {
  PortableServer::POA_ptr poa = host_.InternalPoa();
  reporter_servant_ = new StateReporter_impl(this);
  CORBA::Object_var reporter = ActivateInternal(poa, "state_reporter", reporter_servant_.in());
  reporter_ = Nim::StateReporter::_narrow(reporter.in());
  LogMessage(log::kTrace, "Initializing StateReporter servant.");
  callback_servant_ = new DSMCallback_impl(this);
  CORBA::Object_var callback = ActivateInternal(poa, "cbimpl", callback_servant_.in());
  callback_ = Nim::DSMCallback::_narrow(callback.in());
  LogMessage(log::kTrace, "Initializing DSMCallback servant servant.");
  processor_->SetStatusSink(this);
}

DSM_impl::~DSM_impl() {
  workers_.StopAndJoin();
  // No report may reach this object while its processor goes: the report
  // would call back into the processor being destroyed.
  processor_->SetStatusSink(nullptr);
  // The driver goes while the processor is still whole: until its threads
  // have ended they may call this object, and so the processor (a change
  // withdrawn before its agent is answered).
  processor_->UnloadDriver();
  processor_.reset();
}

void DSM_impl::StopWorkers() { workers_.StopAndJoin(); }

bool DSM_impl::StartWorker(const char* what, std::function<void()> body) {
  auto guarded = [what, body = std::move(body)] {
    try {
      body();
    } catch (const CORBA::Exception& ex) {
      LogMessage(log::kError, "The %s worker ended on %s.", what, DescribeException(ex).c_str());
    } catch (const std::exception& ex) {
      LogMessage(log::kError, "The %s worker ended on %s.", what, ex.what());
    }
  };
  if (workers_.Start(std::move(guarded))) return true;
  LogMessage(log::kWarning, "The DSM is stopping: %s worker not started.", what);
  return false;
}

// ---- State tests ---------------------------------------------------------

void DSM_impl::ThrowInvalidState(const char* text) {
  const std::string reason = FormatId(IDS_INVALID_STATE, text != nullptr ? text : "<null>");
  LogText(log::kError, reason);
  throw Nim::DSMFailure(reason.c_str());
}

bool DSM_impl::SetDetaching(bool on) {
  std::lock_guard<std::mutex> lock(detach_mutex_);
  const bool previous = detaching_;
  detaching_ = on;
  return previous;
}

bool DSM_impl::IsDetaching() {
  std::lock_guard<std::mutex> lock(detach_mutex_);
  return detaching_;
}

// ---- DSM operations -------------------------------------------------------

Nim::StateReporter_ptr DSM_impl::GetReporter() {
  return Nim::StateReporter::_duplicate(reporter_.in());
}

CORBA::Boolean DSM_impl::AttachRouter(Nim::Router_ptr router) {
  StateLock lock(state_mutex_);
  const DSMState current = state_.load();
  if (current != Nim::detached && current != Nim::deviceError && current != Nim::routerError) {
    return ChangeRouter(router);
  }
  run_when_agent_opens_.store(false);
  attaching_router_.store(true);
  OnExit attach_ended([this] { attaching_router_.store(false); });
  const bool attached = processor_->Attach(router, callback_.in());
  if (!attached) return false;
  attached_router_ = Nim::Router::_duplicate(router);
  if (current == Nim::routerError) {
    SetState(router_error_return_);
    router_error_return_ = Nim::invalid;
  } else {
    SetState(Nim::ready);
  }
  return true;
}

CORBA::Boolean DSM_impl::ChangeRouter(Nim::Router_ptr router) {
  StateLock lock(state_mutex_);
  const DSMState current = state_.load();
  if (current == Nim::null || current == Nim::detached) {
    LogId(log::kWarning, IDS_CHANGE_ROUTER_INVALID);
    return false;
  }
  SetState(Nim::routerError);
  return AttachRouter(router);
}

CORBA::Boolean DSM_impl::Initialize(const Nim::DataStoreInfo& info) {
  StateLock lock(state_mutex_);
  const DSMState current = state_.load();
  const bool first = current == Nim::null || current == Nim::detached;
  if (!first) LogId(log::kTrace, IDS_REINITIALIZED);
  run_when_agent_opens_.store(false);
  const DsmSettings settings = processor_->Initialize(info, !first, this);
  LogId(log::kInformation, IDS_INITIALIZED, settings.dsm_id.c_str(), settings.name.c_str());
  if (first) SetState(Nim::detached);
  autorecovery_.store(settings.autorecovery);
  const std::string where = bookkeeping_->Open(settings.dsm_id);
  if (!where.empty()) LogId(log::kTrace, IDS_LOCAL_STORE, where.c_str());
  if (!where.empty()) handover_ids_.Restore(*bookkeeping_);
  bookkeeping_->ListingRemembered(processor_->OpenListingMemory(where));
  processor_->KeepFailedChangeIn(where.empty() ? nullptr : bookkeeping_.get());
  writeback_.store(settings.writeback);
  LogId(log::kTrace, IDS_INITIALIZE_RETURNS, 1, "true");
  return true;
}

void DSM_impl::DetachRouter(CORBA::Boolean queue_at_router) {
  // The device error entry's own detach comes before a failed run is
  // noted, so only a detach asked for later clears it.
  run_when_agent_opens_.store(false);
  if (SetDetaching(true)) return;
  const bool flag = queue_at_router;
  if (!StartWorker("detach", [this, flag] { DetachWorker(flag); })) SetDetaching(false);
}

void DSM_impl::DetachWorker(bool queue_at_router) {
  LogMessage(log::kTrace, "DSM has started Detach free-thread as requested.");
  OnExit clear([this] { SetDetaching(false); });
  StateLock lock(state_mutex_);
  processor_->Detach(queue_at_router);
  SetState(Nim::detached);
  SetDetaching(false);
  LogMessage(log::kTrace, "DSM has detached router as requested.");
}

CORBA::Boolean DSM_impl::Sync(const Nim::SeqStr& types, CORBA::Boolean full) {
  int pending = 0;
  if (!sync_requests_.compare_exchange_strong(pending, 1)) {
    throw Nim::DSMFailure(DsmText(IDS_ONE_SYNC_AT_A_TIME).c_str());
  }
  Nim::SeqStr copy(types);
  const bool is_full = full;
  if (!StartWorker("sync", [this, copy, is_full] { SyncRequest(copy, is_full); })) {
    sync_requests_.store(0);
    return false;
  }
  return true;
}

void DSM_impl::SyncRequest(Nim::SeqStr types, bool full) {
  const bool awaited = AwaitRouterQueue();
  StateLock lock(state_mutex_);
  // Ended under the state lock: a DSM that runs again after this request
  // looked at its state finds no request under way.
  OnExit done([this] { sync_requests_.fetch_sub(1); });
  if (awaited) SyncLocked(types, full, true);
}

void DSM_impl::SyncLocked(const Nim::SeqStr& types, bool full, bool operator_asked) {
  const DSMState current = state_.load();
  if (current != Nim::ready && current != Nim::running) {
    // A synchronisation under way stays whose it is.
    LogId(log::kError, IDS_SYNC_INVALID_STATE);
    return;
  }
  own_sync_.store(false);
  processor_->HoldSyncQueue();
  const bool was_listening = processor_->IsListening();
  bool started_agent = false;
  if (!was_listening) {
    started_agent = processor_->StartNotifications(NotificationMode::kQueuedForSync);
    if (!started_agent) {
      SetState(Nim::deviceError);
      return;
    }
  }
  bool incremental = !full;
  bool sync_started = false;
  if (incremental) SettleHandedOverChange();
  {
    std::lock_guard<std::mutex> context_lock(sync_context_mutex_);
    if (!bookkeeping_->PrepareSyncContext(sync_context_, types, incremental)) {
      LogId(log::kInformation, IDS_SYNC_NO_TYPES);
      return;
    }
    // Only an operator's full synchronisation sends every object again: one
    // the host starts by itself sends, as a catch-up, what changed.
    sync_started = processor_->StartSync(sync_context_, !full || !operator_asked);
  }
  if (sync_started) {
    if (!incremental) {
      // Read whole from here on, these types bring what was lost before.
      std::lock_guard<std::mutex> hold(lost_types_mutex_);
      for (CORBA::ULong i = 0; i < types.length(); ++i) {
        const std::string type = static_cast<const char*>(types[i]);
        lost_types_.erase(std::remove(lost_types_.begin(), lost_types_.end(), type), lost_types_.end());
      }
    }
    // Known before the sync queue is released: its end may be told at once,
    // on the pump's thread.
    own_sync_.store(!operator_asked);
    SetState(Nim::synchronizing);
  } else if (started_agent) {
    processor_->StopNotifications();
    DiscardAndRejectNotifications();
  }
}

void DSM_impl::SyncLostTypes(const std::vector<std::string>& types) {
  {
    std::lock_guard<std::mutex> hold(lost_types_mutex_);
    for (const std::string& type : types) {
      if (std::find(lost_types_.begin(), lost_types_.end(), type) == lost_types_.end()) lost_types_.push_back(type);
    }
    own_sync_failures_ = 0;
    own_sync_awaits_device_ = false;
    own_sync_restarted_ = false;
  }
  StartLostTypesSync();
}

void DSM_impl::RetryLostTypesSync(const char* what, bool device_unanswered) {
  int failures = 0;
  std::string named;
  bool awaits_device = false;
  {
    std::lock_guard<std::mutex> hold(lost_types_mutex_);
    failures = ++own_sync_failures_;
    for (const std::string& type : lost_types_) named += (named.empty() ? "" : ", ") + type;
    if (failures > kOwnSyncRetries) {
      awaits_device = device_unanswered && !own_sync_restarted_;
      own_sync_awaits_device_ = awaits_device;
    }
  }
  if (failures > kOwnSyncRetries) {
    LogMessage(log::kError, "The host's full synchronisation of the types whose changes were lost %s, %d times in a "
               "row: it is not tried again until %s. The types %s stay out of synchronisation; an operator's full "
               "synchronisation brings them.", what, failures,
               awaits_device ? "the device answers again, changes are lost again or the DSM runs anew"
                             : "changes are lost again or the DSM runs anew",
               named.c_str());
    return;
  }
  const auto pause = timings_.own_sync_retry_pause * failures;
  LogMessage(log::kWarning, "The host's full synchronisation of the types whose changes were lost %s; it is tried "
             "again in %s s (try %d of %d).", what, SecondsText(pause).c_str(), failures, kOwnSyncRetries);
  StartWorker("lost changes sync retry", [this, pause] {
    if (workers_.SleepUnlessStopping(pause)) StartLostTypesSync();
  });
}

void DSM_impl::DeviceAnswers() {
  {
    std::lock_guard<std::mutex> hold(lost_types_mutex_);
    if (!own_sync_awaits_device_ || lost_types_.empty()) return;
    own_sync_awaits_device_ = false;
    own_sync_restarted_ = true;
    own_sync_failures_ = 0;
  }
  if (StartLostTypesSync()) {
    LogMessage(log::kWarning, "The device answers again: the host's full synchronisation of the types whose changes "
               "were lost, given up while it did not, starts again.");
    return;
  }
  // A request still under way (the try that gave up, not yet ended): the
  // next sign of the device starts it.
  std::lock_guard<std::mutex> hold(lost_types_mutex_);
  own_sync_awaits_device_ = true;
  own_sync_restarted_ = false;
}

void DSM_impl::OwnSyncFailed(const char* what) {
  // Its types stay marked: the next synchronisation of them is full. They
  // are lost again once the DSM runs, so that running does not start that
  // synchronisation at once; a DSM that does not run (a device error)
  // starts it when it runs again.
  ReturnToRunning();
  {
    std::lock_guard<std::mutex> context_lock(sync_context_mutex_);
    std::lock_guard<std::mutex> hold(lost_types_mutex_);
    for (int n = 1;; ++n) {
      const std::string type = sync_context_.Get("type" + std::to_string(n));
      if (type.empty()) break;
      if (std::find(lost_types_.begin(), lost_types_.end(), type) == lost_types_.end()) lost_types_.push_back(type);
    }
  }
  if (state_.load() == Nim::running) {
    RetryLostTypesSync(what);
  } else {
    LogMessage(log::kWarning, "The host's full synchronisation of the types whose changes were lost %s; it starts "
               "again once the DSM runs.", what);
  }
}

// Without the state lock: it may be the driver's thread. A request under
// way ends in running, or leaves the types for the next time the DSM runs.
bool DSM_impl::StartLostTypesSync() {
  {
    std::lock_guard<std::mutex> hold(lost_types_mutex_);
    if (lost_types_.empty()) return false;
  }
  int pending = 0;
  if (!sync_requests_.compare_exchange_strong(pending, 1)) return false;
  if (!StartWorker("lost changes sync", [this] { LostTypesSyncWorker(); })) {
    sync_requests_.store(0);
    return false;
  }
  return true;
}

void DSM_impl::LostTypesSyncWorker() {
  const bool awaited = AwaitRouterQueue();
  StateLock lock(state_mutex_);
  // Ended under the state lock, as with an operator's request.
  OnExit done([this] { sync_requests_.fetch_sub(1); });
  // Not running (synchronising, paused, in error): it waits until it runs.
  if (!awaited || state_.load() != Nim::running) return;
  Nim::SeqStr types;
  std::string named;
  {
    std::lock_guard<std::mutex> hold(lost_types_mutex_);
    if (lost_types_.empty()) return;
    types.length(static_cast<CORBA::ULong>(lost_types_.size()));
    for (size_t i = 0; i < lost_types_.size(); ++i) {
      types[static_cast<CORBA::ULong>(i)] = CORBA::string_dup(lost_types_[i].c_str());
      named += (named.empty() ? "" : ", ") + lost_types_[i];
    }
  }
  LogMessage(log::kWarning, "Changes of %s the device reported were lost: the host starts a full synchronisation of "
             "them.", named.c_str());
  SyncLocked(types, true, false);
  bool waiting = false;
  {
    std::lock_guard<std::mutex> hold(lost_types_mutex_);
    waiting = !lost_types_.empty();
  }
  // Running still, with the types left lost: the synchronisation did not
  // start (the driver could not list them).
  if (state_.load() == Nim::running && waiting) RetryLostTypesSync("did not start", true);
}

void DSM_impl::EnteredRunning() { StartLostTypesSync(); }

void DSM_impl::RouterQueueDelivered() { processor_->RouterDeliveredQueue(); }

bool DSM_impl::AwaitRouterQueue() {
  if (!processor_->RouterHoldsQueuedChanges()) return true;
  // Read before the router's queued changes are made, the device would
  // send the objects they alter or remove as they were, over them.
  LogMessage(log::kInformation, "The synchronisation waits until the router has delivered the changes it queued for "
             "this DSM (at most %s s).", SecondsText(timings_.router_queue_wait).c_str());
  const auto until = std::chrono::steady_clock::now() + timings_.router_queue_wait;
  while (processor_->RouterHoldsQueuedChanges()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      LogMessage(log::kWarning, "The router did not say within %s s that it delivered the changes it queued for this "
                 "DSM: the synchronisation starts without waiting longer.",
                 SecondsText(timings_.router_queue_wait).c_str());
      processor_->RouterDeliveredQueue();
      break;
    }
    if (!workers_.SleepUnlessStopping(std::min(left, kRouterQueuePoll))) return false;
  }
  return true;
}

CORBA::Boolean DSM_impl::Run() {
  StateLock lock(state_mutex_);
  switch (state_.load()) {
    case Nim::paused: {
      const DSMState back = pause_return_;
      SetState(back);
      pause_return_ = Nim::invalid;
      // An agent that cannot start (a listener without its port) leaves
      // the DSM in device error: the answer says so, and the DSM runs once
      // the driver reports its agent opened.
      run_when_agent_opens_.store(state_.load() == Nim::deviceError);
      return state_.load() == back;
    }
    case Nim::running:
      LogId(log::kTrace, IDS_RUN_IN_RUNNING);
      return true;
    case Nim::ready:
      SetState(Nim::running);
      run_when_agent_opens_.store(state_.load() == Nim::deviceError);
      return state_.load() == Nim::running;
    default:
      ThrowInvalidState("Run()");
  }
}

CORBA::Boolean DSM_impl::Resume() { return Run(); }

CORBA::Boolean DSM_impl::Pause() {
  StateLock lock(state_mutex_);
  const DSMState current = state_.load();
  if (current != Nim::running && current != Nim::synchronizing && current != Nim::ready) {
    ThrowInvalidState("Pause()");
  }
  SetState(Nim::paused);
  return true;
}

CORBA::Boolean DSM_impl::Exit() {
  LogMessage(log::kTrace, "DSM has started Exit free-thread as requested.");
  StartWorker("exit deadline", [this] { ExitDeadline(); });
  StartWorker("exit", [this] { StopProcess(); });
  return true;
}

void DSM_impl::ExitDeadline() {
  LogMessage(log::kTrace, "Verify Shutdown Thread Starting...");
  // Not cut short by StopWorkers: this wait is what guarantees the end.
  std::this_thread::sleep_for(timings_.exit_deadline);
  LogMessage(log::kTrace, "StopProcess() Timeout. Forcing Exit of Wolvin.exe...");
  host_.ForceExit(0);
}

void DSM_impl::StopProcess() {
  for (int i = 0; i < timings_.exit_polls; ++i) {
    if (IsInState({Nim::null, Nim::detached, Nim::deviceError})) break;
    if (!workers_.SleepUnlessStopping(timings_.exit_poll)) return;
  }
  try {
    host_.StopServer();
  } catch (...) {
    LogMessage(log::kTrace, "StopProcess() Failed. Forcing Exit of Wolvin.exe...");
    host_.ForceExit(0);
  }
}

// ---- StateReporter and DSMCallback ----------------------------------------

Nim::DSMState DSM_impl::GetState() {
  StateLock lock(state_mutex_, std::defer_lock);
  const DSMState result = lock.try_lock_for(timings_.get_state_wait) ? state_.load() : Nim::busy;
  LogId(log::kTrace, IDS_GET_STATE, static_cast<int>(result));
  return result;
}

Nim::UpdateResult DSM_impl::Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_out msg) {
  LogIdWith(log::kTrace, IDS_UPDATE_CONTEXT, [&] {
    return CContext(static_cast<const char*>(cd.trans_context), kContextSeparator).PrintString("; ");
  });
  if (IsLogCategoryOn(kLogUpdates)) WriteCDToLog(cd, DsmText(IDS_UPDATE_RECEIVED).c_str());
  if (IsDetaching()) ThrowInvalidState(DsmText(IDS_DETACHING).c_str());
  if (!IsInState({Nim::ready, Nim::synchronizing, Nim::running, Nim::routerError})) {
    ThrowInvalidState("Update()");
  }
  LogMessage(log::kTrace, "Invoking m_processor.Update()");
  Nim::UpdateMsg_var answer;
  const Nim::UpdateResult result = processor_->Update(cd, answer, nullptr);
  LogMessage(log::kTrace, "m_processor.Update() result = %d", static_cast<int>(result));
  if (answer.operator->() == nullptr) {
    answer = new Nim::UpdateMsg;
    answer->m_msgType = Nim::infoOnly;
    answer->msgText = CORBA::string_dup("");
  }
  msg = answer._retn();
  return result;
}

void DSM_impl::NotifyResult(const Nim::ChangeDescriptor& cd, Nim::UpdateResult result) {
  LogMessage(log::kTrace, "NotifyResult on transaction %d was: %d", static_cast<int>(cd.transID),
             static_cast<int>(result));
  if (IsDetaching()) {
    LogId(log::kWarning, IDS_RESULT_WHILE_DETACHING);
    return;
  }
  CContext context(static_cast<const char*>(cd.trans_context), kContextSeparator);
  const char* name = ResultName(result);
  if (log::IsEnabled(log::kTrace)) LogId(log::kTrace, IDS_RESULT_RECEIVED, name, context.PrintString("; ").c_str());
  if (!IsInState({Nim::synchronizing, Nim::running, Nim::paused, Nim::deviceError,
                  Nim::routerError})) {
    LogId(log::kWarning, IDS_RESULT_INVALID_STATE);
  }
  if (result == Nim::endTrans) {
    processor_->EndTransaction(context.Get("_qid"));
    return;
  }
  const bool sync_item = context.Get("_tid") == "-1";
  if (sync_item && result != Nim::modified) return;
  if (writeback_.load() && (result == Nim::success || result == Nim::modified)) {
    const char* commit = result == Nim::success ? "success" : "modified";
    if (IsLogCategoryOn(kLogWriteback)) WriteCDToLog(cd, FormatId(IDS_WRITEBACK, commit).c_str());
    context.Set("_commit", commit);
    try {
      Nim::UpdateMsg_var discarded;
      processor_->Update(cd, discarded, &context);
    } catch (const Nim::DSMFailure& failure) {
      LogId(log::kError, IDS_WRITEBACK_DSM_FAILURE, static_cast<const char*>(failure.reason));
    } catch (const CORBA::SystemException& ex) {
      LogId(log::kError, IDS_WRITEBACK_CORBA_EXCEPTION, DescribeException(ex).c_str());
    }
  }
  processor_->ExecAgentCommand(name, context);
  if (sync_item) return;
  const std::string timestamp = context.Get("_timestamp");
  if (!timestamp.empty()) bookkeeping_->RecordLastNotification(timestamp);
}

Nim::SubscriptionSeq* DSM_impl::GetSubscription() {
  if (IsInState({Nim::null})) ThrowInvalidState("GetSubscription()");
  try {
    return new Nim::SubscriptionSeq(processor_->GetSubscriptions());
  } catch (const std::bad_alloc&) {
    throw Nim::DSMFailure(DsmText(IDS_OUT_OF_MEMORY).c_str());
  }
}

// ---- Driver messages and processor reports --------------------------------

long DSM_impl::NotifyProtocolMessage(DSMessageType type, DSProtocolStatus /*status*/,
                                     std::vector<std::string>* lines, CContext* context) {
  std::unique_ptr<std::vector<std::string>> owned_lines(lines);
  std::unique_ptr<CContext> owned_context(context);
  switch (type) {
    case MT_DEVICE_OPENED:
      LogId(log::kInformation, IDS_DEVICE_OPENED);
      DeviceAnswers();
      break;
    case MT_DEVICE_CLOSED:
      LogId(log::kInformation, IDS_DEVICE_CLOSED);
      LogMessage(log::kWarning, "Device Connection Failure detected.");
      StartWorker("device error", [this] { EnterDeviceError(false); });
      break;
    case MT_AGENT_OPENED:
      LogId(log::kInformation, IDS_AGENT_OPENED);
      if (run_when_agent_opens_.load()) {
        // At once on this thread, so that the DSM runs before the listener
        // takes its first connection; a state lock held elsewhere (which
        // may wait on this driver's threads) is not waited for long: the
        // run then goes to a worker.
        StateLock lock(state_mutex_, std::defer_lock);
        if (lock.try_lock_for(timings_.agent_opened_lock_wait)) {
          RunOnceAgentListens(lock);
        } else {
          StartWorker("agent opened", [this] {
            StateLock worker_lock(state_mutex_, std::defer_lock);
            worker_lock.lock();
            RunOnceAgentListens(worker_lock);
          });
        }
      }
      break;
    case MT_AGENT_CLOSED:
      LogId(log::kInformation, IDS_AGENT_CLOSED);
      // The attach to a router stops the old listener itself (the driver
      // tells it on the attaching thread): the device was not lost.
      if (attaching_router_.load()) break;
      StartWorker("agent error", [this] { EnterDeviceError(true); });
      break;
    case MT_CHANGE: {
      // Read without the state lock: this is the driver's thread, and a
      // state change holding the lock may be waiting on the driver.
      const DSMState current = state_.load();
      if (current == Nim::synchronizing || current == Nim::running || current == Nim::paused ||
          current == Nim::routerError) {
        // The driver read this change from the device: it answers.
        DeviceAnswers();
        return processor_->EnqueueNotification(std::move(owned_lines), std::move(owned_context));
      }
      break;
    }
    case MT_HELD_CHANGES: {
      // The driver's own thread: no state lock, the store guards itself.
      const std::string unsynced = owned_context ? owned_context->Get("_unsyncedTypes") : std::string();
      if (!unsynced.empty()) {
        // The device has forgotten changes it can no longer report: only a
        // full synchronisation of the types brings them.
        const std::vector<std::string> types = SplitTypeList(unsynced);
        bookkeeping_->MarkTypesUnsynced(types);
        LogMessage(log::kWarning,
                   "OUT OF SYNC: the device no longer reports its changes of %s since %s; they may be lost until "
                   "these types are fully synchronised, and an incremental synchronisation of them is a full one.",
                   unsynced.c_str(), owned_context->Get("_unsyncedSince").c_str());
        SyncLostTypes(types);
        return 0;
      }
      const std::string since = owned_context ? owned_context->Get("_heldSince") : std::string();
      if (since.empty()) {
        if (!bookkeeping_->OutOfSyncMark().empty()) {
          bookkeeping_->ClearOutOfSync();
          LogMessage(log::kInformation, "The device's changes its driver held were all passed on; the out-of-sync "
                     "mark is cleared.");
        }
      } else {
        bookkeeping_->MarkOutOfSync(since);
        LogMessage(log::kWarning,
                   "OUT OF SYNC: %s changes of the device since %s wait in the driver; should this run end first, the "
                   "next one reads the device's changes since %s again.",
                   owned_context->Get("_heldCount").c_str(), since.c_str(), bookkeeping_->OutOfSyncMark().c_str());
      }
      return 0;
    }
    case MT_WITHDRAW_CHANGE:
      // In any state: a change its source was told did not go through must
      // not go later.
      return owned_context && processor_->WithdrawNotification(*owned_context) ? 1 : 0;
    default:
      LogId(log::kWarning, IDS_UNRECOGNIZED_MESSAGE, std::to_string(static_cast<int>(type)).c_str());
      break;
  }
  return -1;
}

void DSM_impl::ChangeAccepted(const CContext& context) {
  bookkeeping_->RecordAcceptedChange(context.Get("_timestamp"), context.Get("_historyId"));
}

void DSM_impl::SettleHandedOverChange() {
  std::string id, stamp, history;
  if (!handover_ids_.Pending(&id, &stamp, &history)) return;
  const long answer = processor_->ProbeHandover(id);
  if (answer == nim::protocol::kHandoverTaken) {
    // Recorded as taken: the catch-up leaves it out.
    bookkeeping_->RecordAcceptedChange(stamp, history);
    handover_ids_.Settle();
    LogMessage(log::kInformation, "The router took change %s|%s before the last run ended; it is not read again.",
               stamp.c_str(), history.c_str());
  } else if (answer == nim::protocol::kHandoverNotTaken) {
    handover_ids_.Settle();
    LogMessage(log::kInformation, "The router never took change %s|%s; it is read again.", stamp.c_str(),
               history.c_str());
  } else {
    LogMessage(log::kWarning,
               "Whether the router took change %s|%s before the last run ended is not known; read again, it may "
               "reach the other stores twice.",
               stamp.c_str(), history.c_str());
  }
}

void DSM_impl::HandingOver(CContext& context, const std::vector<std::string>& lines, bool sync_object) {
  handover_ids_.Name(context, lines, sync_object, *bookkeeping_);
}

void DSM_impl::EnterDeviceError(bool agent_lost) {
  StateLock lock(state_mutex_);
  const DSMState current = state_.load();
  if (current != Nim::running && current != Nim::synchronizing) return;
  LogId(log::kError, IDS_ENTERING_DEVICE_ERROR);
  if (agent_lost) agent_lost_ = true;
  SetState(Nim::deviceError);
}

void DSM_impl::RunOnceAgentListens(StateLock& lock) {
  // The device error's detach may still be under way (it waits for the
  // state lock): the attach comes after it, never before.
  for (int tries = 0;; ++tries) {
    if (!lock.owns_lock()) lock.lock();
    if (!run_when_agent_opens_.load() || state_.load() != Nim::deviceError) return;
    if (!IsDetaching()) break;
    lock.unlock();
    if (tries >= 300) {
      LogMessage(log::kWarning, "The agent listens now, but the DSM's detach did not end; it stays in device error.");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run_when_agent_opens_.store(false);
  Nim::Router_var router = Nim::Router::_duplicate(attached_router_.in());
  if (CORBA::is_nil(router.in())) return;
  LogMessage(log::kInformation, "The agent listens now: the DSM attaches to its router again and runs.");
  try {
    if (AttachRouter(router.in()) && state_.load() == Nim::ready) SetState(Nim::running);
  } catch (const Nim::DSMFailure& failure) {
    LogMessage(log::kWarning, "The DSM could not attach to its router again: %s", static_cast<const char*>(failure.reason));
  } catch (const CORBA::Exception& ex) {
    // On a driver's thread: nothing may escape into it.
    LogMessage(log::kWarning, "The DSM could not attach to its router again: %s", DescribeException(ex).c_str());
  }
  if (state_.load() == Nim::running) {
    LogMessage(log::kInformation, "The DSM runs now that its agent listens.");
  } else {
    LogMessage(log::kWarning, "The agent listens now, but the DSM did not return to running (state %d); it waits for "
               "an operator or the state agent.", static_cast<int>(state_.load()));
  }
}

void DSM_impl::ReturnToRunning() {
  own_sync_.store(false);
  switch (state_.load()) {
    case Nim::synchronizing:
      SetState(Nim::running);
      break;
    case Nim::paused:
      if (pause_return_ == Nim::synchronizing) pause_return_ = Nim::running;
      break;
    case Nim::routerError:
      if (router_error_return_ == Nim::synchronizing) router_error_return_ = Nim::running;
      break;
    default:
      break;
  }
}

void DSM_impl::NotifyProtocolStatus(int code) {
  switch (code) {
    case kStatusBusy:
      LogId(log::kInformation, IDS_SYNC_BUSY);
      break;
    case kStatusSyncStarting:
      LogId(log::kInformation, IDS_SYNC_STARTING);
      break;
    case kStatusSyncComplete: {
      LogId(log::kInformation, IDS_SYNC_COMPLETE);
      CContext completed;
      {
        std::lock_guard<std::mutex> lock(sync_context_mutex_);
        completed = sync_context_;
      }
      bookkeeping_->RecordSyncDone(completed, processor_->HasRealTimeNotification());
      // The host started it while the DSM ran: it runs again. Only then is
      // the state lock taken here, as with AutoRun.
      if (own_sync_.load()) {
        StateLock lock(state_mutex_);
        if (own_sync_.load()) {
          ReturnToRunning();
          std::lock_guard<std::mutex> hold(lost_types_mutex_);
          own_sync_failures_ = 0;
        }
      }
      break;
    }
    case kStatusSyncAborted: {
      LogId(log::kInformation, IDS_SYNC_ABORTED);
      if (!own_sync_.load()) break;
      StateLock lock(state_mutex_);
      if (own_sync_.load()) OwnSyncFailed("was cut short");
      break;
    }
    case kStatusSyncIncomplete: {
      std::string named;
      {
        std::lock_guard<std::mutex> context_lock(sync_context_mutex_);
        named = TypesOf(sync_context_);
      }
      if (own_sync_.load()) {
        StateLock lock(state_mutex_);
        if (own_sync_.load()) {
          OwnSyncFailed("held removals back, so it may not have read everything");
          break;
        }
      }
      // Not recorded as done: the next synchronisation of these types
      // reads them as this one should have.
      LogMessage(log::kWarning, "The synchronisation of %s held removals back, so it is not complete: these types "
                 "stay out of synchronisation until a synchronisation of them reads the device whole.",
                 named.c_str());
      break;
    }
    case kStatusAutoRun: {
      LogId(log::kInformation, IDS_AUTO_RUN);
      StateLock lock(state_mutex_);
      ReturnToRunning();
      break;
    }
    case kStatusDeviceError:
      LogId(log::kWarning, IDS_DEVICE_ERROR_DETECTED);
      StartWorker("device error", [this] { EnterDeviceError(false); });
      break;
    case kStatusRouterError: {
      LogId(log::kWarning, IDS_ROUTER_ERROR_DETECTED);
      StateLock lock(state_mutex_);
      // Without a router there is no router error to enter.
      const DSMState current = state_.load();
      if (current != Nim::null && current != Nim::detached) SetState(Nim::routerError);
      break;
    }
    default:
      break;
  }
}

}  // namespace nim::dsmhost
