// The processor's construction, its parts and the router link.
#include "dsmhost/dsm_processor.h"

#include <cstdlib>

#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"
#include "orb/call_timeout.h"
#include "protocol/handover.h"
#include "protocol/requester_wait.h"

using nim::protocol::CContext;
using nim::protocol::DSProtocolException;
using nim::protocol::GWProtocolListener;

namespace nim::dsmhost {

DSMProcessor::DSMProcessor(ProcessorTimings timings)
    : timings_(std::move(timings)), governor_(timings_.governor_limit, timings_.governor_wait, timings_.router_probe_interval) {
  sync_pump_ = std::make_unique<Pump>([this](ItemPtr item) { SyncCallback(std::move(item)); },
                                      timings_.pump_pacing, timings_.pump_start_pause);
  notification_pump_ =
      std::make_unique<Pump>([this](ItemPtr item) { NotificationCallback(std::move(item)); },
                             timings_.pump_pacing, timings_.pump_start_pause);
  outcome_thread_.Start([this] { OutcomeWatchThread(); });
}

DSMProcessor::~DSMProcessor() {
  SetStatusSink(nullptr);
  stopping_.store(true);
  // First: it calls the driver's agent.
  outcome_thread_.StopAndJoin();
  governor_.Shutdown();
  StopSyncIterator();
  listening_.store(false);
  // The driver's threads end with the driver; a change they still deliver
  // is refused.
  UnloadProtocol();
  sync_pump_->Stop();
  notification_pump_->Stop();
}

void DSMProcessor::SetStatusSink(ProcessorStatusSink* sink) { status_.SetStatusSink(sink); }

void DSMProcessor::ReportStatus(int code) { status_.ReportStatus(code); }

std::string DSMProcessor::DsmId() { return setup_.DsmId(); }

// ---- Configuration and driver ----------------------------------------------

DsmSettings DSMProcessor::Initialize(const Nim::DataStoreInfo& info, bool reinitialize,
                                     GWProtocolListener* listener) {
  DsmSettings settings = setup_.Initialize(info, reinitialize, listener);
  updates_.SetObjectKeys(settings.object_keys);
  memory_.SetObjectKeys(settings.object_keys);
  return settings;
}

void DSMProcessor::UnloadDriver() {
  StopSyncIterator();
  listening_.store(false);
  UnloadProtocol();
  DropItems(notification_pump_->Clear());
  DropItems(sync_pump_->Clear());
}

void DSMProcessor::NeverHoldNotifications() { notification_pump_->SetNeverHold(); }

Nim::SubscriptionSeq DSMProcessor::GetSubscriptions() { return setup_.GetSubscriptions(); }

bool DSMProcessor::ReconnectDevice() { return setup_.ReconnectDevice(); }

bool DSMProcessor::ReattachAgent() { return setup_.ReattachAgent(); }

bool DSMProcessor::HasRealTimeNotification() { return setup_.HasRealTimeNotification(); }

bool DSMProcessor::StartSync(CContext& sync_context, bool incremental) {
  return sync_.StartSync(sync_context, incremental);
}

bool DSMProcessor::OpenListingMemory(const std::string& sync_store_path) {
  // Only a driver that says so cannot list its device's changes since a
  // time stamp: for the others an incremental synchronisation reads only
  // what changed, and remembering every object would cost for nothing.
  CContext capabilities;
  try {
    GetCapabilities(capabilities);
  } catch (const DSProtocolException& ex) {
    LogId(log::kWarning, IDS_PROTOCOL_EXCEPTION, ex.Remarks());
  }
  const std::string suffix = ".dta";
  if (capabilities.Get("IncrementalListing", "1") != "0" || sync_store_path.size() <= suffix.size() ||
      sync_store_path.compare(sync_store_path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    memory_.Close();
    return false;
  }
  return memory_.Open(sync_store_path.substr(0, sync_store_path.size() - suffix.size()) + ".passed");
}

void DSMProcessor::StopSyncIterator() { sync_.StopSyncIterator(); }

Nim::UpdateResult DSMProcessor::Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_var& msg,
                                       CContext* writeback_context) {
  if (writeback_context == nullptr) {
    const CContext context(static_cast<const char*>(cd.trans_context), nim::protocol::kContextSeparator);
    // The router asks this DSM, as the master of the type, to validate a
    // change it reported itself (the router marks only such a call; it
    // names no source in the change), whose requester waits on the
    // driver's connection for the verdict.
    if (context.Get(nim::protocol::kSourceValidationKey) == "1" &&
        !context.Get(nim::protocol::kRequesterConnectorKey).empty()) {
      return ValidateOwnChange(context, msg);
    }
  }
  const Nim::UpdateResult result = updates_.Update(cd, msg, writeback_context);
  // A removal the router wrote leaves the memory of what the device passed
  // on, as an object the router added never enters it: a later listing
  // that misses it is no removal on the device.
  if ((result == Nim::success || result == Nim::modified) && memory_.IsOpen()) {
    std::vector<std::string> lines;
    lines.reserve(cd.valStrings.length());
    for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) lines.emplace_back(cd.valStrings[i]);
    if (memory_.Describe(lines).removed) memory_.Passed(lines);
  }
  return result;
}

Nim::UpdateResult DSMProcessor::ValidateOwnChange(const CContext& context, Nim::UpdateMsg_var& msg) {
  // Valid only while its requester still waits: one that gave up is told
  // nothing more, so the change would reach every store but this one. The
  // requester makes the change itself after its accept: nothing is applied.
  CContext asked(context);
  bool waits = false;
  try {
    waits = DSMProtocol::ExecAgentCommand("REQUESTER_WAITS", &asked) == nim::protocol::DS_SUCCESS;
  } catch (const DSProtocolException& ex) {
    asked.Set("_message", std::string("The driver could not tell whether the requester still waits: ") +
                              ex.Remarks());
  }
  msg = new Nim::UpdateMsg;
  msg->m_msgType = Nim::infoOnly;
  const std::string tid = context.Get("_tid");
  if (waits) {
    msg->msgText = CORBA::string_dup("");
    LogMessage(log::kTrace, "Change %s validated: its requester still waits.", tid.c_str());
    return Nim::success;
  }
  std::string text = asked.Get("_message");
  if (text.empty()) text = "The requester of change " + tid + " no longer waits for its verdict";
  LogMessage(log::kWarning, "Change %s refused at its validation: %s", tid.c_str(), text.c_str());
  msg->msgText = CORBA::string_dup(text.c_str());
  return Nim::failure;
}

void DSMProcessor::ExecAgentCommand(const std::string& name, CContext& context) {
  // An engine restored from its journal may deliver a change again whose
  // verdict the lost one had already given: the agent hears one verdict.
  if ((name == "COMMIT" || name == "COMMIT_MODIFIED" || name == "REJECT") && !NoteVerdict(context)) {
    LogMessage(log::kInformation, "Change %s already has its verdict; the repeated %s is not passed to the agent.",
               context.Get("_tid").c_str(), name.c_str());
    return;
  }
  updates_.TellAgent(name, context);
}

bool DSMProcessor::HeldChanges(std::string* since, int* count) {
  CContext context;
  try {
    // Only a driver that says so keeps count of what it holds.
    CContext capabilities;
    GetCapabilities(capabilities);
    if (capabilities.Get("HeldChanges", "0") != "1") return false;
    if (DSMProtocol::ExecAgentCommand("HELD_CHANGES", &context) != nim::protocol::DS_SUCCESS) return false;
  } catch (const DSProtocolException& ex) {
    LogId(log::kWarning, IDS_PROTOCOL_EXCEPTION, ex.Remarks());
    return false;
  }
  *since = context.Get("_heldSince");
  *count = std::atoi(context.Get("_heldCount").c_str());
  return !since->empty();
}

bool DSMProcessor::ReadHeldChanges(const std::string& since) {
  CContext context;
  context.Set("_heldSince", since);
  try {
    return DSMProtocol::ExecAgentCommand("READ_HELD_CHANGES", &context) == nim::protocol::DS_SUCCESS;
  } catch (const DSProtocolException& ex) {
    LogId(log::kWarning, IDS_PROTOCOL_EXCEPTION, ex.Remarks());
    return false;
  }
}

// ---- Router -----------------------------------------------------------------

bool DSMProcessor::Attach(Nim::Router_ptr router, Nim::DSMCallback_ptr callback) {
  int connected = 0;
  try {
    connected = Connect();
    AttachAgent(nullptr, 0);
  } catch (const DSProtocolException& ex) {
    const std::string reason = FormatId(IDS_PROTOCOL_EXCEPTION, ex.Remarks());
    LogText(log::kError, reason);
    throw Nim::DSMFailure(reason.c_str());
  }
  if (connected == 0) {
    LogId(log::kError, IDS_ATTACH_NO_CONNECTION);
    return false;
  }
  if (CORBA::is_nil(router)) throw Nim::DSMFailure(DsmText(IDS_INVALID_ROUTER).c_str());

  {
    std::lock_guard<std::recursive_mutex> lock(router_mutex_);
    if (!CORBA::is_nil(router_)) Detach(true);
    Nim::SubscriptionSeq subscriptions = GetSubscriptions();
    const std::string dsm_id = DsmId();
    try {
      nim::orb::ScopedCallTimeout bound(timings_.router_call_bound);
      CORBA::Boolean queue_empty = false;
      subscriber_id_ = router->Attach(callback, subscriptions, queue_empty, dsm_id.c_str());
      router_ = Nim::Router::_duplicate(router);
      router_queue_held_.store(!queue_empty);
      std::lock_guard<std::mutex> in_flight(in_flight_mutex_);
      ++attachment_;
    } catch (const CORBA::SystemException& ex) {
      const std::string reason = FormatId(IDS_ATTACH_EXCEPTION, DescribeException(ex).c_str());
      LogText(log::kError, reason);
      throw Nim::DSMFailure(reason.c_str());
    } catch (...) {
      LogId(log::kError, IDS_ATTACH_UNKNOWN_EXCEPTION);
      throw Nim::DSMFailure(DsmText(IDS_ATTACH_INTERNAL_ERROR).c_str());
    }
    sync_.ClearAbort();
  }
  StartOutcomeBound();
  // What waited for a router may go again, at once. Holds are left to the
  // state the DSM returns to, so a re-attach never breaks into a pause or
  // sends a change in the middle of a synchronisation.
  notification_pump_->Unblock();
  sync_pump_->Unblock();
  return true;
}

void DSMProcessor::Detach(bool queue_at_router) {
  // A host without a driver (a new process detached before its first
  // initialisation) has no listener to stop: nothing is wrong.
  if (IsValidProtocol()) {
    try {
      Listen(0);
    } catch (const DSProtocolException& ex) {
      LogId(log::kWarning, IDS_DETACH_PROTOCOL_EXCEPTION, ex.Remarks());
    }
  }
  StopSyncIterator();
  notification_pump_->Hold();
  LogMessage(log::kTrace, "Paused notification thread pump.");
  sync_pump_->Hold();
  LogMessage(log::kTrace, "Paused sync thread pump.");

  bool router_lost = false;
  {
    std::lock_guard<std::recursive_mutex> lock(router_mutex_);
    LogMessage(log::kTrace, "Router lock acquired for detach.");
    if (TestRouter()) {
      LogMessage(log::kTrace, "Calling detach on router...");
      try {
        nim::orb::ScopedCallTimeout bound(timings_.router_call_bound);
        router_->Detach(subscriber_id_, queue_at_router);
        LogMessage(log::kTrace, "Detached successfully.");
      } catch (const CORBA::SystemException& ex) {
        LogId(log::kWarning, IDS_DETACH_EXCEPTION, DescribeException(ex).c_str());
        // A router that is gone will never close what it was sent.
        router_lost = !nim::orb::IsCallTimeout(ex);
      } catch (...) {
        LogId(log::kError, IDS_DETACH_UNKNOWN_EXCEPTION);
      }
      subscriber_id_ = 0;
      router_ = Nim::Router::_nil();
    }
    const std::vector<long> open = governor_.Reset();
    if (!open.empty()) {
      LogMessage(router_lost ? log::kWarning : log::kTrace, "%zu transaction(s) were still open at the router on detach.",
                 open.size());
    }
  }
  // A router that still answers closes its transactions later, through the
  // callback it holds; their contexts are kept until then. What a lost
  // router held may still be delivered by the engine restored after it.
  if (router_lost) AwaitOutcomeFromNextRouter();
}

long DSMProcessor::ProbeHandover(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(router_mutex_);
  if (CORBA::is_nil(router_)) return 0;
  CContext context;
  context.Set(nim::protocol::kHandoverProbeKey, id);
  Nim::ChangeDescriptor cd;
  cd.transID = -1;
  cd.trans_context = CORBA::string_dup(context.AsString(nim::protocol::kContextSeparator).c_str());
  cd.source_name = CORBA::string_dup(DsmId().c_str());
  cd.source_id = subscriber_id_;
  cd.sub_source = cd.username = cd.userpwd = cd.OID = CORBA::string_dup("");
  // A root type of its own: an engine that does not know the question
  // routes it to nobody.
  cd.valStrings.length(1);
  cd.valStrings[0] = CORBA::string_dup("handoverProbe.id=1");
  try {
    nim::orb::ScopedCallTimeout bound(timings_.router_call_bound);
    return router_->Notify(subscriber_id_, cd);
  } catch (const CORBA::SystemException& ex) {
    LogMessage(log::kWarning, "The router was not asked whether it took change %s: %s", id.c_str(),
               DescribeException(ex).c_str());
    return 0;
  }
}

bool DSMProcessor::TestRouter() {
  LogMessage(log::kTrace, "Testing Router reference.");
  std::lock_guard<std::recursive_mutex> lock(router_mutex_);
  if (!CORBA::is_nil(router_)) {
    LogMessage(log::kTrace, "Router reference is valid.");
    return true;
  }
  LogMessage(log::kTrace, "Router reference is invalid!");
  return false;
}

}  // namespace nim::dsmhost
