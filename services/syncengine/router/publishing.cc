// Publishing the collected changes to the subscribers, and the outcome of a
// transaction to its source.
#include <algorithm>
#include <condition_variable>
#include <cstdio>

#include "protocol/context.h"
#include "orb/call_timeout.h"
#include "router/propagator.h"
#include "router/publishing.h"
#include "router/registrations.h"
#include "router/subscription_mgr.h"

using nim::protocol::CContext;
using nim::protocol::kContextSeparator;

namespace nim::lumbra {

Publisher::Publisher(const PropagationParts& parts) : PropagationStep(parts) {}

// One Update to a subscriber, made on a call worker. lock guards the rest:
// the pump waits for done until its bound, then marks the call abandoned
// and records where the change was queued; the worker then settles the
// late answer.
struct Publisher::SubscriberCall {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  uint64_t ticket = 0;  // of the queued copy, 0: refused by the queue
  // Outcome: an answer, or the exception that ended the call.
  bool answered = false;
  Nim::UpdateResult result = Nim::success;
  bool timedOut = false;
  bool systemException = false;
  bool dsmFailure = false;
  std::string reason;
  // The DSM answered that it can never apply the change (failure with the
  // message type unfixedError); its text says why.
  bool cannotApply = false;
};

RegistrationPtr Publisher::SourceOf(const PropagatorRequest& request) {
  std::lock_guard<std::recursive_mutex> hold(registrations_.lock());
  RegistrationPtr source = registrations_.FindById(request.cd.source_id);
  if (!request.restored || request.restoredSource.empty()) return source;
  if (source && !CORBA::is_nil(source->callback.in())) return source;
  RegistrationPtr named = registrations_.FindByName(request.restoredSource);
  return named ? named : source;
}

void Publisher::DeferOutcome(const std::string& name, const Nim::ChangeDescriptor& cd, Nim::UpdateResult result) {
  registrations_.DeferOutcome(name, cd, result);
  log_.Log(kLogInfo, "The outcome of restored transaction " + std::to_string(cd.transID) + " waits until " + name +
                         " attaches");
}

void Publisher::normalize(std::vector<CollectedChange>& collected) {
  if (collected.empty()) return;
  std::vector<CollectedChange> working(std::make_move_iterator(collected.rbegin()),
                                       std::make_move_iterator(collected.rend()));
  collected.clear();
  std::stable_sort(working.begin(), working.end(),
                   [](const CollectedChange& a, const CollectedChange& b) { return a.depth < b.depth; });
  for (size_t taken = 0; taken < working.size(); ++taken) {
    CollectedChange kept = std::move(working[taken]);
    auto rest = std::remove_if(working.begin() + static_cast<std::ptrdiff_t>(taken) + 1, working.end(),
                               [&](const CollectedChange& later) { return mergeSameType(kept, later); });
    working.erase(rest, working.end());
    collected.push_back(std::move(kept));
  }
}

bool Publisher::mergeSameType(CollectedChange& kept, const CollectedChange& other) {
  bool dotted = false;
  const std::string keptType = FirstLineType(kept.request.cd, &dotted);
  const std::string otherType = FirstLineType(other.request.cd, &dotted);
  if (!text::IEquals(keptType, otherType)) return false;
  AttributesNoCase attributes = Propagator::parseAttributesNoCase(other.request.cd.valStrings);
  const Nim::SeqStr& lines = kept.request.cd.valStrings;
  for (CORBA::ULong i = 0; i < lines.length(); ++i) {
    std::string name;
    std::string value;
    if (SplitValueLine(lines[i].in(), &name, &value)) attributes[name] = value;
  }
  Propagator::rebuildValStringsNoCase(kept.request.cd, std::move(attributes));
  kept.LinesChanged();
  return true;
}

void Publisher::BeginDispatch(const PropagatorRequest& request) {
  ending_what_.clear();
  if (!IsSynchronisationObject(request.cd)) return;
  bool dotted = false;
  const std::string type = FirstLineType(request.cd, &dotted);
  const std::string source = registrations_.Name(request.cd.source_id);
  const std::string run = source + "\n" + type;
  const uint64_t since = sync_runs_.emplace(run, queues_.refusalSerial()).first->second;
  if (!EndsFullSynchronisation(request.cd)) return;
  sync_runs_.erase(run);
  ending_what_ = "the full synchronisation of " + type + " from " + source;
  ending_since_ = since;
}

void Publisher::Reached(const std::string& name, const std::string& root) {
  if (!ending_what_.empty()) queues_.fullSyncBrought(name, root, ending_since_, ending_what_);
}

void Publisher::publishCollected(std::vector<CollectedChange>& collected) {
  normalize(collected);
  // Deepest first, the dispatched change last.
  while (!collected.empty()) {
    CollectedChange& change = collected.back();
    PropagatorRequest copy = change.request;
    if (change.depth > 1) copy.skipSource = false;
    publishType(copy, change.masterId, change.values());
    collected.pop_back();
  }
}

void Publisher::publishType(PropagatorRequest& copy, int32_t masterId, const ChangeValues& values) {
  const Nim::ChangeDescriptor& cd = copy.cd;
  const std::string root = propagator_.RootOf(values);
  // The change of the original type was not committed at its source.
  if (text::IEquals(root, copy.originalType) && copy.commitType != "none") return;
  SubscriptionMgr& subscriptions = subscriptions_;
  std::lock_guard<std::recursive_mutex> hold(registrations_.lock());
  const std::vector<RegistrationPtr> pending = registrations_.pending();
  auto skip = [&](const DSMRegistration& r) {
    if (r.id == masterId) return true;
    if (r.id == cd.source_id && root == copy.originalType && copy.skipSource) {
      copy.skipSource = false;
      return true;
    }
    return false;
  };
  auto superseded = [&](const std::string& name) {
    return std::any_of(pending.begin(), pending.end(), [&](const RegistrationPtr& p) { return p->name == name; });
  };
  // The calls of one change run side by side: each is posted first, then
  // each is waited for against its own bound. A subscriber gets the next
  // change only after this one was answered or queued for it, so the order
  // per subscriber holds.
  struct Posted {
    RegistrationPtr registration;
    std::shared_ptr<SubscriberCall> call;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Posted> posted;
  for (const RegistrationPtr& registration : registrations_.completed()) {
    DSMRegistration& r = *registration;
    if (skip(r)) continue;
    // A DSM attaching again under this name takes the change (below).
    if (superseded(r.name)) continue;
    if (!subscriptions.isSubscribed(r, root, cd) || !subscriptions.matchConstraints(r, cd, root)) continue;
    const QManager::Joined joined = queues_.joinQueue(r.name, cd);
    // What was set aside of its object leaves once the change is queued: an
    // older change of the object that the resend sets aside meanwhile finds
    // this one behind it and is not kept.
    queues_.Routed(r.name, cd);
    if (joined != QManager::Joined::kNoQueue) {
      // Earlier changes wait for this DSM: this one joined them, in order,
      // and a resend takes them to it while it stays registered and alive.
      // A full queue refused it (logged, and the DSM marked for a full
      // synchronisation).
      if (joined == QManager::Joined::kJoined) {
        log_.Log(kLogTrace, "Changes are queued for " + r.name + " - queueing");
        Reached(r.name, root);
      }
      if (r.alive && !CORBA::is_nil(r.callback.in())) queues_.ensureResend(r.name, r.callback.in());
      continue;
    }
    if (!r.alive) {
      log_.Log(kLogWarning, "DSM alive flag is false - queueing");
      if (queues_.enqueue(r.name, cd)) Reached(r.name, root);
    } else if (CORBA::is_nil(r.callback.in())) {
      log_.Log(kLogWarning, "DSM reference is nil - queueing");
      if (queues_.enqueue(r.name, cd)) Reached(r.name, root);
    } else {
      posted.push_back(Posted{registration, postUpdate(r, cd, root),
                              std::chrono::steady_clock::now() +
                                  std::min(timings_.subscriberWait, timings_.subscriberUpdate)});
    }
  }
  // Several attaches of one name may be pending: the newest takes the
  // change, once.
  std::vector<std::string> seen;
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    DSMRegistration& r = **it;
    if (std::find(seen.begin(), seen.end(), r.name) != seen.end()) continue;
    seen.push_back(r.name);
    if (skip(r) || !subscriptions.wouldBeSubscribed(r, root, cd)) continue;
    log_.Log(kLogTrace, "Attach of " + r.name + " in progress - queueing");
    const bool queued = queues_.enqueue(r.name, cd);
    queues_.Routed(r.name, cd);
    if (queued) Reached(r.name, root);
  }
  for (Posted& p : posted) {
    DSMRegistration& r = *p.registration;
    switch (awaitUpdate(r, *p.call, cd, p.deadline)) {
      case Delivery::kDelivered: {
        std::lock_guard<std::mutex> done(p.call->lock);
        if (p.call->result != Nim::failure) Reached(r.name, root);
        break;
      }
      case Delivery::kQueue:
        if (queues_.enqueue(r.name, cd)) Reached(r.name, root);
        [[fallthrough]];
      case Delivery::kQueued:
        if (p.call->ticket != 0) Reached(r.name, root);
        // A DSM that stays registered and alive gets its queue as soon as
        // it takes changes again; one that asked to leave with its changes
        // kept at the router waits for its next attach.
        if (r.alive) queues_.ensureResend(r.name, r.callback.in());
        break;
    }
  }
}

// The call runs on a worker. When the pump's bound runs out first, the
// change is queued for the DSM at once, marked as still being applied, and
// the worker goes on waiting for the answer: a DSM that applies the change
// late answers, and its queued copy is then dropped; without an answer the
// copy is released for the resend. So the DSM does not get the change a
// second time.
std::shared_ptr<Publisher::SubscriberCall> Publisher::postUpdate(DSMRegistration& r,
                                                                   const Nim::ChangeDescriptor& cd,
                                                                   const std::string& root) {
  std::fputs("Invoking Update() on DSM callback\n", stderr);
  if (log_.Verbose()) log_.Log(kLogTrace, "Publishing a " + root + " to " + r.name);
  auto call = std::make_shared<SubscriberCall>();
  Nim::DSMCallback_var callback = Nim::DSMCallback::_duplicate(r.callback.in());
  const std::string name = r.name;
  auto job = [this, call, callback, change = cd, name]() {
    {
      nim::orb::ScopedCallTimeout bound(std::max(timings_.lateAnswer, timings_.subscriberUpdate));
      try {
        Nim::UpdateMsg_var msg;
        const Nim::UpdateResult result = callback->Update(change, msg.out());
        // Added values of subscribers are not used.
        std::lock_guard<std::mutex> hold(call->lock);
        call->answered = true;
        call->result = result;
        if (result == Nim::failure && msg.operator->() != nullptr) {
          call->cannotApply = msg->m_msgType == Nim::unfixedError;
          call->reason = msg->msgText.in();
        }
      } catch (const CORBA::SystemException& ex) {
        std::lock_guard<std::mutex> hold(call->lock);
        call->systemException = true;
        call->timedOut = nim::orb::IsCallTimeout(ex);
        call->reason = DescribeCurrentException();
      } catch (const Nim::DSMFailure& ex) {
        std::lock_guard<std::mutex> hold(call->lock);
        call->dsmFailure = true;
        call->reason = ex.reason.in();
      } catch (...) {
        std::lock_guard<std::mutex> hold(call->lock);
        call->reason = DescribeCurrentException();
      }
    }
    uint64_t ticket = 0;
    bool late = false;
    bool answered = false;
    bool cannotApply = false;
    std::string reason;
    {
      std::lock_guard<std::mutex> hold(call->lock);
      call->done = true;
      late = call->abandoned;
      ticket = call->ticket;
      answered = call->answered;
      cannotApply = call->cannotApply;
      reason = call->reason;
    }
    call->finished.notify_all();
    if (!late) return;
    const std::string what = "change " + std::to_string(static_cast<int>(change.transID));
    if (!answered) {
      log_.Log(kLogWarning, "No late answer from " + name + " to " + what + ": its queued copy will be resent");
      queues_.settleQueued(name, ticket);
      return;
    }
    // The queued copy goes only once the change is settled: one that
    // cannot be set aside is offered again from the queue.
    if (cannotApply && !queues_.SetAside(name, change, reason, ticket)) {
      if (!queues_.settleQueued(name, ticket)) {
        log_.Log(kLogError, "Late answer from " + name + " to " + what + ": it can be neither applied nor set " +
                                "aside, and no copy of it is queued (its queue was removed, or full); " + name +
                                " has not got it");
      }
      return;
    }
    const QManager::Dropped dropped = queues_.dropQueued(name, ticket);
    switch (dropped) {
      case QManager::Dropped::kDropped:
        log_.Log(kLogWarning, "Late answer from " + name + " to " + what + ": its queued copy is dropped");
        break;
      case QManager::Dropped::kWhileResending:
      case QManager::Dropped::kGone:
        log_.Log(kLogError, "Late answer from " + name + " to " + what +
                                " came after its queued copy was resent: the DSM may have applied it twice");
        break;
    }
  };
  // Once stopped, the threads take no job: the pump makes the call itself.
  if (!calls_.Post(job)) job();
  return call;
}

Publisher::Delivery Publisher::awaitUpdate(DSMRegistration& r, SubscriberCall& call,
                                             const Nim::ChangeDescriptor& cd,
                                             std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(call.lock);
  if (!call.finished.wait_until(hold, deadline, [&] { return call.done; })) {
    // Queued while the call is still marked pending, so that its late
    // answer finds the copy and the resend leaves it alone until then.
    call.abandoned = true;
    call.ticket = queues_.enqueueTracked(r.name, cd, true);
    // Slow or hung: its changes wait in its queue, the other routes go on.
    log_.Log(kLogWarning, FormatText(22120, {r.name}) + ": change " + std::to_string(static_cast<long>(cd.transID)) +
                              " is not answered yet; it waits in the resend queue of " + r.name +
                              ", with the changes after it, until " + r.name + " answers; the other routes go on");
    return Delivery::kQueued;
  }
  if (call.answered) {
    std::fputs("Finished Update() on DSM callback\n", stderr);
    log_.Log(kLogTrace, "Finished Update() on DSM callback");
    if (call.cannotApply) {
      // Not kept: queued and offered again, as a change refused now.
      if (!queues_.SetAside(r.name, cd, call.reason)) return Delivery::kQueue;
    } else if (call.result == Nim::failure) {
      log_.Log(kLogError, RefusedChangeLine(cd, r.name, call.reason));
    }
    return Delivery::kDelivered;
  }
  if (call.timedOut) {
    log_.Log(kLogError, FormatText(22120, {r.name}));
  } else if (call.systemException) {
    log_.Log(kLogError, "System Exception publishing to dsm: " + r.name);
  } else if (call.dsmFailure) {
    // The DSM could not apply the change now (its device was lost, or it
    // is recovering): the change waits at the head of its queue, and the
    // resend offers it again with growing pauses, so a DSM whose host
    // recovers by itself gets its queue without attaching again.
    log_.Log(kLogError, LoadText(22096) + " " + r.name + " failed: " + call.reason +
                            "; the change is queued and offered again, a bounded number of times, until " +
                            r.name + " takes it");
  } else {
    log_.Log(kLogError, LoadText(22097) + std::string("; the change is queued for ") + r.name);
  }
  return Delivery::kQueue;
}

void Publisher::commitSource(PropagatorRequest& request, Nim::UpdateResult result, const ChangeValues& values) {
  const Nim::ChangeDescriptor kept = request.cd;
  const std::string root = propagator_.RootOf(values);
  if (root == request.originalType) {
    notifyClient(request, result);
    return;
  }
  std::vector<MapDescriptor> path;
  std::vector<std::string> visited;
  if (!findMapPath(path, request.originalType, root, visited)) {
    notifyWithEmptyChange(request, result);
    return;
  }
  for (const MapDescriptor& map : path) {
    if (!propagator_.runMap(map, request)) {
      log_.Log(kLogError, LoadText(22101));
      request.cd = kept;
      notifyWithEmptyChange(request, result);
      return;
    }
  }
  if (propagator_.GetRootType(request.cd) != request.originalType) {
    log_.Log(kLogWarning, LoadText(22101));
    request.cd = kept;
    notifyWithEmptyChange(request, result);
    return;
  }
  TransactionContext& context = CurrentTransactionContext();
  if (context.savedOriginal) {
    // What the source sent and the maps did not produce again goes back too.
    AttributesNoCase attributes = Propagator::parseAttributesNoCase(request.cd.valStrings);
    const Nim::SeqStr& saved = context.savedOriginal->request.cd.valStrings;
    for (CORBA::ULong i = 0; i < saved.length(); ++i) {
      std::string name;
      std::string value;
      if (SplitValueLine(saved[i].in(), &name, &value)) attributes.emplace(std::move(name), std::move(value));
    }
    Propagator::rebuildValStringsNoCase(request.cd, std::move(attributes));
    propagator_.applyRules(request);
    context.savedOriginal.reset();
  }
  notifyClient(request, result);
  request.cd = kept;
}

bool Publisher::findMapPath(std::vector<MapDescriptor>& path, const std::string& target, const std::string& from,
                             std::vector<std::string>& visited) {
  const std::vector<MapDescriptor> maps = maps_.GetMapsForType(from);
  for (const MapDescriptor& map : maps) {
    if (map.targetType == target) {
      path.push_back(map);
      return true;
    }
  }
  visited.push_back(from);
  for (const MapDescriptor& map : maps) {
    if (std::find(visited.begin(), visited.end(), map.targetType) != visited.end()) continue;
    path.push_back(map);
    if (findMapPath(path, target, map.targetType, visited)) return true;
    path.pop_back();
  }
  return false;
}

void Publisher::notifyWithEmptyChange(PropagatorRequest& request, Nim::UpdateResult result) {
  const Nim::ChangeDescriptor kept = request.cd;
  Nim::ChangeDescriptor empty;
  empty.transID = kept.transID;
  empty.source_id = kept.source_id;
  request.cd = empty;
  notifyClient(request, result);
  request.cd = kept;
}

void Publisher::notifyClient(PropagatorRequest& request, Nim::UpdateResult result) {
  CurrentTransactionContext().firstPass = false;
  Nim::DSMCallback_var callback;
  std::string name;
  {
    std::lock_guard<std::recursive_mutex> hold(registrations_.lock());
    RegistrationPtr source = SourceOf(request);
    if (source && CORBA::is_nil(source->callback.in())) {
      // A change restored from the journal: its source has not attached to
      // this engine yet and hears the outcome when it does.
      if (request.restored) {
        DeferOutcome(source->name, request.cd, result);
        return;
      }
      log_.Log(kLogError, LoadText(22113));
      return;
    }
    if (source) {
      callback = Nim::DSMCallback::_duplicate(source->callback.in());
      name = source->name;
    }
  }
  if (!CORBA::is_nil(callback.in())) {
    postOutcome(name, callback.in(), request.cd, result, 22102, 22103);
    return;
  }
  // A change with no source DSM (one a map published itself, with the id
  // -1, or one the journal kept without a source's name) has nobody to
  // tell: that is no sending error.
  const bool sourceless = request.restored ? request.restoredSource.empty() : request.cd.source_id < 0;
  if (sourceless) {
    log_.Log(kLogTrace, "No source DSM to tell the outcome of transaction " + std::to_string(request.cd.transID));
    return;
  }
  log_.Log(kLogError, LoadText(22104));
}

void Publisher::failSource(PropagatorRequest& request, Nim::UpdateResult result) {
  std::string joined;
  for (const auto& message : request.messages) joined += message + "|";
  log_.Log(kLogTrace, joined);
  std::string context = request.cd.trans_context.in();
  CContext::AppendEntry(context, "_message", joined, kContextSeparator);
  request.cd.trans_context = context.c_str();
  log_.Log(kLogTrace, "Setting context: " + context);
  Nim::DSMCallback_var callback;
  std::string name;
  {
    std::lock_guard<std::recursive_mutex> hold(registrations_.lock());
    RegistrationPtr source = SourceOf(request);
    if (source && CORBA::is_nil(source->callback.in())) {
      if (request.restored) {
        DeferOutcome(source->name, request.cd, result);
        CurrentTransactionContext().firstPass = false;
        return;
      }
      log_.Log(kLogError, LoadText(22113));
      return;
    }
    if (source) {
      callback = Nim::DSMCallback::_duplicate(source->callback.in());
      name = source->name;
    }
  }
  if (!CORBA::is_nil(callback.in())) postOutcome(name, callback.in(), request.cd, result, 22098, 22099);
  CurrentTransactionContext().firstPass = false;
}

void Publisher::signalEnd(const PropagatorRequest& request) {
  Nim::ChangeDescriptor end;
  end.transID = request.cd.transID;
  end.source_id = request.cd.source_id;
  end.trans_context = request.cd.trans_context;
  Nim::DSMCallback_var callback;
  std::string name;
  {
    std::lock_guard<std::recursive_mutex> hold(registrations_.lock());
    RegistrationPtr source = SourceOf(request);
    if (source && CORBA::is_nil(source->callback.in()) && request.restored) {
      DeferOutcome(source->name, end, Nim::endTrans);
      return;
    }
    if (!source || CORBA::is_nil(source->callback.in())) return;
    // A restored change's source may have attached under a new id meanwhile.
    end.source_id = source->id;
    callback = Nim::DSMCallback::_duplicate(source->callback.in());
    name = source->name;
  }
  postOutcome(name, callback.in(), end, Nim::endTrans, 22105, 22020);
}

// A result to a source, made on a call worker as an Update to a subscriber
// is. The results to one source go one at a time, in the order posted (the
// endTrans of a change after its result), each once: a call that ends in
// an exception (the source gone, or its call timed out) is logged and not
// made again, as when the pump made it itself.
struct Publisher::OutcomeCall {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
};

void Publisher::postOutcome(const std::string& source, Nim::DSMCallback_ptr callback, const Nim::ChangeDescriptor& cd,
                            Nim::UpdateResult result, int failed, int unknown) {
  auto call = std::make_shared<OutcomeCall>();
  Nim::DSMCallback_var target = Nim::DSMCallback::_duplicate(callback);
  const auto bound = result == Nim::endTrans ? timings_.endTrans : timings_.notifyResult;
  auto job = [this, call, target, change = cd, result, failed, unknown, bound, source]() {
    bool made = false;
    try {
      nim::orb::ScopedCallTimeout limit(bound);
      target->NotifyResult(change, result);
      made = true;
    } catch (const CORBA::SystemException& ex) {
      log_.LogException(LoadText(failed), ex);
    } catch (...) {
      log_.Log(kLogError, LoadText(unknown));
    }
    bool late = false;
    {
      std::lock_guard<std::mutex> hold(call->lock);
      call->done = true;
      late = call->abandoned;
    }
    call->finished.notify_all();
    if (late && made) {
      log_.Log(kLogInfo, source + " took the " + (result == Nim::endTrans ? "end" : "result") + " of change " +
                             std::to_string(static_cast<long>(change.transID)) + " late");
    }
  };
  bool start = false;
  bool wait = true;
  {
    std::lock_guard<std::mutex> hold(outbox_lock_);
    Outbox& box = outboxes_[source];
    box.calls.push_back(PendingOutcome{cd.transID, result, std::move(job)});
    start = !box.draining;
    box.draining = true;
    wait = !box.late;
  }
  // Once stopped, the threads take no job: the pump makes the calls itself.
  if (start && !calls_.Post([this, source] { drainOutbox(source); })) drainOutbox(source);
  if (!wait) return;
  std::unique_lock<std::mutex> hold(call->lock);
  const auto deadline = std::chrono::steady_clock::now() + std::min(timings_.subscriberWait, bound);
  if (call->finished.wait_until(hold, deadline, [&] { return call->done; })) return;
  call->abandoned = true;
  hold.unlock();
  {
    std::lock_guard<std::mutex> box(outbox_lock_);
    auto it = outboxes_.find(source);
    if (it != outboxes_.end()) it->second.late = true;
  }
  log_.Log(kLogWarning, source + " has not taken the " + (result == Nim::endTrans ? "end" : "result") +
                            " of change " + std::to_string(static_cast<long>(cd.transID)) +
                            " yet: it and the outcomes after it go to " + source +
                            ", in order, as it answers; the other routes go on");
}

bool Publisher::StopCalls(std::chrono::milliseconds bound) {
  std::map<std::string, std::deque<PendingOutcome>> dropped;
  {
    std::lock_guard<std::mutex> hold(outbox_lock_);
    stopping_ = true;
    for (auto& [source, box] : outboxes_) {
      if (box.late && !box.calls.empty()) dropped[source].swap(box.calls);
    }
  }
  for (const auto& [source, outcomes] : dropped) LogDropped(source, outcomes);
  return calls_.StopWithin(bound);
}

void Publisher::LogDropped(const std::string& source, const std::deque<PendingOutcome>& dropped) {
  std::string changes;
  for (const PendingOutcome& outcome : dropped) {
    changes += (changes.empty() ? "" : ", ") + std::to_string(static_cast<long>(outcome.transID)) +
               (outcome.result == Nim::endTrans ? " (end)" : " (result)");
  }
  log_.Log(kLogWarning, "Stopping: " + source + " did not answer; " + std::to_string(dropped.size()) +
                            " outcomes not sent to it: changes " + changes +
                            " (its host ends its wait for them, as when the engine ends)");
}

void Publisher::drainOutbox(const std::string& source) {
  for (;;) {
    std::function<void()> call;
    std::deque<PendingOutcome> dropped;
    {
      std::lock_guard<std::mutex> hold(outbox_lock_);
      auto it = outboxes_.find(source);
      if (it == outboxes_.end()) return;
      Outbox& box = it->second;
      // Stopping: a source that left a call unanswered would make the stop
      // wait a call bound for each outcome still queued to it.
      if (!box.calls.empty() && !(stopping_ && box.late)) {
        call = std::move(box.calls.front().call);
        box.calls.pop_front();
      } else {
        dropped.swap(box.calls);
        outboxes_.erase(it);
      }
    }
    if (call) {
      call();
      continue;
    }
    if (!dropped.empty()) LogDropped(source, dropped);
    return;
  }
}

}  // namespace nim::lumbra
