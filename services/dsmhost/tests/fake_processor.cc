/*
 * Answers the servant's processor calls from a script and logs them by name, so that a test can
 * change the answers, wait for a call and read back what arrived. Many calls go through Record,
 * which appends the name and wakes the waiters, and take their answer from a copy of the script.
 * Attach and Detach also call the router, keeping its reference and the subscriber id between
 * them. mutex_ is not recursive, so Record and script() must be called without it, and the router
 * is called with it released too.
 */
#include "fake_processor.h"

#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"

using nim::protocol::CContext;
using nim::protocol::GWProtocolListener;

namespace nim::dsmhost::test {

void FakeProcessor::Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
  // Waiters may be looking for different names, so all are woken and each counts for itself.
  called_.notify_all();
}

void FakeProcessor::SetScript(const Script& script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = script;
}

// Answers a copy, so a SetScript from another thread cannot change it under the caller. Attach
// takes one copy for both its wait and its answer.
FakeProcessor::Script FakeProcessor::script() {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_;
}

std::vector<std::string> FakeProcessor::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool FakeProcessor::WaitForCall(const std::string& name, std::chrono::milliseconds timeout,
                                size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts over the whole log, so a call made before the wait satisfies it at once; to see a
  // second Attach, ask for a count of 2. Names must match exactly: "Attach: driver busy" is no
  // "Attach".
  return called_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const auto& call : calls_) {
      if (call == name) ++seen;
    }
    return seen >= count;
  });
}

std::vector<std::pair<std::string, std::string>> FakeProcessor::AgentCommands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return agent_commands_;
}

size_t FakeProcessor::QueuedChanges() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_.size();
}

ProcessorStatusSink* FakeProcessor::sink() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sink_;
}

void FakeProcessor::SetStatusSink(ProcessorStatusSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = sink;
}

DsmSettings FakeProcessor::Initialize(const Nim::DataStoreInfo& info, bool reinitialize,
                                      GWProtocolListener* listener) {
  Record(reinitialize ? "Reinitialize" : "Initialize");
  // Thrown after Record, so a failed initialisation is still in the log.
  if (!script().initialize) throw Nim::DSMFailure("driver could not be loaded");
  DsmSettings settings;
  for (CORBA::ULong i = 0; i < info.ConfigData.length(); ++i) {
    const std::string line = static_cast<const char*>(info.ConfigData[i]);
    // Split at the first '=': "Name=a=b" gives the name "a=b". A line without '=' is passed over,
    // and a repeated key takes its last value.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "DSMID") settings.dsm_id = value;
    if (key == "Name") settings.name = value;
    if (key == "autorecovery") settings.autorecovery = value == "1";
    if (key == "Writeback") settings.writeback = value == "1";
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept for Attach, which gives the router this id.
  dsm_id_ = settings.dsm_id;
  return settings;
}

bool FakeProcessor::Attach(Nim::Router_ptr router, Nim::DSMCallback_ptr callback) {
  Record("Attach");
  const Script s = script();
  // Deferred, so that the wait below is bounded. Once taken, the driver mutex is held until Attach
  // returns, the router call included.
  std::unique_lock<std::timed_mutex> driver(driver_mutex_, std::defer_lock);
  if (!driver.try_lock_for(s.driver_wait)) {
    // Tells a timeout from a scripted refusal, as both answer false.
    Record("Attach: driver busy");
    return false;
  }
  // Checked before the router, so a scripted refusal answers false even for a nil one.
  if (!s.attach) return false;
  if (CORBA::is_nil(router)) throw Nim::DSMFailure(DsmText(IDS_INVALID_ROUTER).c_str());
  // Gives up an earlier subscription first. On a first Attach there is none, and the log only
  // gains "Detach done".
  Detach(true);
  std::string dsm_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dsm_id = dsm_id_;
  }
  try {
    CORBA::Boolean queue_empty = false;
    const Nim::SubscriberID id =
        router->Attach(callback, Nim::SubscriptionSeq(), queue_empty, dsm_id.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    subscriber_ = id;
    // The caller keeps its own reference; router_ releases the one it holds, so it needs a
    // duplicate.
    router_ = Nim::Router::_duplicate(router);
  } catch (const CORBA::SystemException& ex) {
    throw Nim::DSMFailure(FormatId(IDS_ATTACH_EXCEPTION, DescribeException(ex).c_str()).c_str());
  }
  return true;
}

void FakeProcessor::Detach(bool queue_at_router) {
  Nim::Router_var router;
  Nim::SubscriberID id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // _retn moves the reference out and leaves router_ nil, so a second Detach, even a concurrent
    // one, does not call the router again for the same subscription.
    router = router_._retn();
    id = subscriber_;
    subscriber_ = 0;
  }
  if (!CORBA::is_nil(router)) {
    Record("Detach");
    try {
      // If this throws, the processor is detached all the same: its link was cleared above.
      router->Detach(id, queue_at_router);
    } catch (const CORBA::SystemException&) {
    }
  }
  // Logged with or without a router, so a test can wait for the end of any Detach.
  Record("Detach done");
}

bool FakeProcessor::ReconnectDevice() {
  Record("ReconnectDevice");
  return script().reconnect;
}

bool FakeProcessor::ReattachAgent() {
  Record("ReattachAgent");
  return script().reattach;
}

Nim::SubscriptionSeq FakeProcessor::GetSubscriptions() {
  Nim::SubscriptionSeq subscriptions;
  subscriptions.length(1);
  subscriptions[0].gwTypeName = CORBA::string_dup("User");
  subscriptions[0].Constraints = CORBA::string_dup("");
  return subscriptions;
}

bool FakeProcessor::StartNotifications(NotificationMode mode) {
  Record(mode == NotificationMode::kRunning ? "StartNotifications(running)"
                                            : "StartNotifications(queued)");
  const bool ok = script().start_notifications;
  std::lock_guard<std::mutex> lock(mutex_);
  listening_ = true;
  return ok;
}

void FakeProcessor::StopNotifications() {
  Record("StopNotifications");
  std::lock_guard<std::mutex> lock(mutex_);
  listening_ = false;
}

bool FakeProcessor::IsListening() {
  std::lock_guard<std::mutex> lock(mutex_);
  return listening_;
}

bool FakeProcessor::StartSync(CContext& sync_context, bool /*incremental*/) {
  // The printed context is part of the name, so a test waiting for this call must spell it out.
  Record("StartSync(" + sync_context.PrintString(",") + ")");
  return script().start_sync;
}

long FakeProcessor::EnqueueNotification(std::unique_ptr<std::vector<std::string>> lines,
                                        std::unique_ptr<CContext> context) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Refused while not listening: nothing is queued and no number is used up.
  if (!listening_) return -1;
  if (!context) context = std::make_unique<CContext>();
  // The first accepted change gets 1, both as the answer and as "_tid". Discarding the queue does
  // not start the numbers again.
  const long n = next_transaction_++;
  context->Set("_tid", std::to_string(n));
  queued_.push_back(std::move(context));
  return n;
}

std::vector<std::unique_ptr<CContext>> FakeProcessor::DiscardNotifications() {
  Record("DiscardNotifications");
  std::vector<std::unique_ptr<CContext>> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  // Empties the queue in one step under the lock; the caller then owns the contexts.
  dropped.swap(queued_);
  return dropped;
}

Nim::UpdateResult FakeProcessor::Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_var& msg,
                                        CContext* writeback_context) {
  // A context marks a writeback, logged with its "_commit" value: "7" gives "Writeback(7)".
  // Without one it is a plain update.
  Record(writeback_context != nullptr ? "Writeback(" + writeback_context->Get("_commit") + ")"
                                      : "Update");
  return script().update;
}

void FakeProcessor::ExecAgentCommand(const std::string& name, CContext& context) {
  // Both lists grow under one lock, so a test woken by the call also finds the command in
  // AgentCommands. Record would lock mutex_ again, hence the lines written out here.
  std::lock_guard<std::mutex> lock(mutex_);
  agent_commands_.emplace_back(name, context.Get("_tid"));
  calls_.push_back("ExecAgentCommand(" + name + ")");
  called_.notify_all();
}

void FakeProcessor::EndTransaction(const std::string& qid) { Record("EndTransaction(" + qid + ")"); }

}  // namespace nim::dsmhost::test
