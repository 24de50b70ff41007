#pragma once
// Publishing the collected changes to the subscribers, and the outcome of a
// transaction to its source.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "router/dsm_registration.h"
#include "router/job_threads.h"
#include "router/propagation_step.h"
#include "router/propagator_request.h"
#include "router/router_log.h"
#include "router/router_timing.h"
#include "rules/map_catalog.h"

namespace nim::lumbra {

// Runs on the pump thread, for the propagator that owns it; the calls to
// subscribers run on its call workers.
class Publisher : private PropagationStep {
 public:
  explicit Publisher(const PropagationParts& parts);

  // Stops the calls to subscribers and sources; after that the pump makes
  // them itself. A source whose outcome call went unanswered past the
  // pump's wait gets no further ones: they are dropped with a warning
  // naming them (its host ends its wait for them, as when the engine dies),
  // so that the stop waits at most for the calls under way, and for those
  // at most `bound` (false: some are still out).
  bool StopCalls(std::chrono::milliseconds bound = std::chrono::milliseconds::max());

  // Ordering and merging of the collected changes before publishing.
  static void normalize(std::vector<CollectedChange>& collected);
  static bool mergeSameType(CollectedChange& kept, const CollectedChange& other);

  // Notes whether the dispatched change ends a full synchronisation, whose
  // changes then clear the marks of the DSMs they reach.
  void BeginDispatch(const PropagatorRequest& request);
  void publishCollected(std::vector<CollectedChange>& collected);
  // values: the lines of copy.cd, parsed.
  void publishType(PropagatorRequest& copy, int32_t masterId, const ChangeValues& values);
  // values: the lines of request.cd, parsed.
  void commitSource(PropagatorRequest& request, Nim::UpdateResult result, const ChangeValues& values);
  bool findMapPath(std::vector<MapDescriptor>& path, const std::string& target, const std::string& from,
                   std::vector<std::string>& visited);
  void notifyClient(PropagatorRequest& request, Nim::UpdateResult result);
  // Sends the result with a change that carries only the transaction id and
  // the source.
  void notifyWithEmptyChange(PropagatorRequest& request, Nim::UpdateResult result);
  void failSource(PropagatorRequest& request, Nim::UpdateResult result);
  void signalEnd(const PropagatorRequest& request);

 private:
  enum class Delivery { kDelivered, kQueue, kQueued };
  struct SubscriberCall;
  struct OutcomeCall;
  // Starts the Update to a subscriber on a call worker.
  std::shared_ptr<SubscriberCall> postUpdate(DSMRegistration& registration, const Nim::ChangeDescriptor& cd,
                                             const std::string& root);
  // Waits for a posted call until the deadline. kQueue: the caller queues
  // the change; kQueued: the pump gave up and the change is queued.
  Delivery awaitUpdate(DSMRegistration& registration, SubscriberCall& call, const Nim::ChangeDescriptor& cd,
                       std::chrono::steady_clock::time_point deadline);
  // Where the outcome of the request is reported: for a change restored
  // from the journal, its source found by name, which may have attached
  // since the dispatch began. Caller holds the registrations' lock.
  RegistrationPtr SourceOf(const PropagatorRequest& request);
  // Hands a result (or the closing endTrans) to the source on a call
  // worker, behind the results to that source not yet made, and waits for
  // it at most subscriberWait; not at all while an earlier one to that
  // source is unanswered past that wait. failed, unknown: the texts logged
  // when the call fails.
  void postOutcome(const std::string& source, Nim::DSMCallback_ptr callback, const Nim::ChangeDescriptor& cd,
                   Nim::UpdateResult result, int failed, int unknown);
  // Makes the calls of a source's outbox, in order, until it is empty.
  void drainOutbox(const std::string& source);
  struct PendingOutcome;
  // One warning for the outcomes a source did not get at the stop.
  void LogDropped(const std::string& source, const std::deque<PendingOutcome>& dropped);
  // Keeps an outcome of a restored change until its source attaches.
  void DeferOutcome(const std::string& name, const Nim::ChangeDescriptor& cd, Nim::UpdateResult result);

  // The change reached the DSM (answered without failure, or queued): a
  // full synchronisation that this dispatch ends brought it its type.
  void Reached(const std::string& name, const std::string& root);

  // Full synchronisations seen passing, "<source DSM>\n<type>" -> the
  // refusal serial when their first object came; and the one the present
  // dispatch ends (empty what: none).
  std::map<std::string, uint64_t> sync_runs_;
  std::string ending_what_;
  uint64_t ending_since_ = 0;

  // The results and endTrans not yet made to each source (by name), one at
  // a time and in the pump's order, so that a hung source holds its own
  // outcomes and never the pump: late, a later one waits, unsent, behind
  // the unanswered one. draining: a worker makes them; late: the pump's
  // wait for one of them ran out. Guarded by outbox_lock_, as is
  // stopping_.
  // stopping_: the engine stops; a late outbox's calls not yet made are
  // dropped.
  struct PendingOutcome {
    Nim::TransID transID;
    Nim::UpdateResult result;
    std::function<void()> call;
  };
  struct Outbox {
    std::deque<PendingOutcome> calls;
    bool draining = false;
    bool late = false;
  };
  std::mutex outbox_lock_;
  std::map<std::string, Outbox> outboxes_;
  bool stopping_ = false;

  // Calls to subscribers and sources; stopped (their jobs run to the end)
  // before the queues they may touch go.
  JobThreads calls_{JobThreads::kUnlimited};
};

}  // namespace nim::lumbra
