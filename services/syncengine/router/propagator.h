#pragma once
// The router's engine: the transaction queue with its pump, the dispatch of
// one transaction, propagation through masters and maps, publishing to
// subscribers and the outcome to the source.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "router/change_values.h"
#include "router/engine_config.h"
#include "router/job_threads.h"
#include "router/map_run_set.h"
#include "router/master_validation.h"
#include "router/propagator_request.h"
#include "router/publishing.h"
#include "router/qmanager.h"
#include "router/request_pump.h"
#include "router/router_log.h"
#include "router/router_timing.h"
#include "rules/lexer.h"
#include "rules/map_catalog.h"
#include "text/ascii_case.h"

namespace nim::lumbra {

class Journal;
class Registrations;
class SubscriptionMgr;
struct DSMRegistration;

// How findMaster reports a controlled type without a master.
class RouterException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// findMaster: the master of the type is registered (restored from the
// journal, or asked to keep its queue) but has not attached to this engine.
class MasterNotAttached : public RouterException {
 public:
  MasterNotAttached(const std::string& what, std::string name) : RouterException(what), master(std::move(name)) {}
  std::string master;
};

// Thrown out of a dispatch that the stop of the pump interrupted: nothing
// more of it goes out, and it stays in the journal for the next start.
struct DispatchStopped {};

// Runs one Python map on value lines, replacing them by the map's output;
// false (lines unchanged) when the map fails. The reason goes to *reason.
// *mapped is false when the script answered no mapped change at all.
using PythonMapRunner = std::function<bool(const MapDescriptor& map, POA_Nim::Router* router, Nim::SeqStr& lines,
                                           bool* mapped, std::string* reason)>;

using AttributesNoCase = std::map<std::string, std::string, text::ILess>;

// Everything below runs on the pump thread except Enqueue (ORB threads),
// Reload (the thread of SyncEngine::Init), SetPythonMapRunner and the queue
// pass-throughs. lexer_lock_ guards lexer_; map_lock_ guards python_runner_
// and serialises Python map runs. The catalogue and the queue manager lock
// for themselves.
class Propagator {
 public:
  // The registrations and subscriptions belong to the router and outlive
  // the propagator.
  Propagator(RouterLog& log, EngineConfig& config, const Lexer& lexer, const RouterTimings& timings,
             Registrations& registrations, SubscriptionMgr& subscriptions);
  // Stops the pump and waits for it before anything it uses goes away.
  virtual ~Propagator();
  Propagator(const Propagator&) = delete;
  Propagator& operator=(const Propagator&) = delete;

  // The router that Python maps are handed; set before the pump starts.
  void SetMapRouter(POA_Nim::Router* router) { map_router_ = router; }
  // Where each dispatched request is marked done; null: no journal. Set
  // before the first request is enqueued.
  void SetJournal(Journal* journal) { journal_ = journal; }
  // Starts the pump thread and waits the start-up pause.
  void Start();
  // Stops the pump, then waits for the calls still out, at most stopCalls:
  // false when some are still out (what they hear moves nothing, and the
  // destructor waits for them).
  bool StopPump();
  // Whether the pump is being stopped.
  bool Stopping() { return pump_->Stopping(); }
  // Before a call to a master about the request goes out: the journal
  // keeps that the master may hold the change.
  void KeepTriedMaster(PropagatorRequest& request);
  // On the pump thread: sleeps the pause; false, at once, when the pump is
  // being stopped.
  bool PauseUnlessStopping(std::chrono::milliseconds pause);
  void Enqueue(std::unique_ptr<PropagatorRequest> request);
  // Whether changes wait for the master of that name (pump thread).
  bool WaitsFor(const std::string& master) { return pump_->Holds(master); }
  // Any thread: the changes waiting for that master (for any master) are
  // dispatched again before the next change: its call ended, or a DSM
  // attached that may be it.
  void MasterMayAnswer(const std::string& master) { pump_->Release(master); }
  void MastersMayAnswer() { pump_->ReleaseAll(); }
  // How many changes wait for masters.
  size_t WaitingForMasters() { return pump_->Held(); }
  static void OnDispatch(PropagatorRequest* request, Propagator* propagator);

  bool removeQueue(const std::string& name) { return queues_.removeQueue(name); }
  bool createQueue(const std::string& name) { return queues_.createQueue(name); }
  bool hasQueuedData(const std::string& name) { return queues_.hasQueuedData(name); }
  void processQueue(const std::string& name, Nim::DSMCallback_ptr callback) {
    queues_.processQueue(name, callback);
  }
  QManager& queues() { return queues_; }
  MapCatalog& maps() { return maps_; }
  // Re-reads the map catalogue, the controlled types and the lexer from the
  // current configuration.
  void Reload();
  // The runner of Python maps; the embedded interpreter's unless replaced.
  // Without a runner, a Python map fails as "not available".
  void SetPythonMapRunner(PythonMapRunner runner);

  // Helpers on value lines shared by the propagation steps. Every line is
  // split at its first "=": a value may hold "=" itself.
  std::string GetRootType(const Nim::ChangeDescriptor& cd);
  // The root type of parsed lines, with the same complaints as GetRootType.
  std::string RootOf(const ChangeValues& values);
  static std::string getOpType(const Nim::ChangeDescriptor& cd, const std::string& root);
  static std::map<std::string, std::string> parseAttributes(const Nim::SeqStr& lines);
  static AttributesNoCase parseAttributesNoCase(const Nim::SeqStr& lines);
  static void rebuildValStrings(Nim::ChangeDescriptor& cd, std::map<std::string, std::string> attributes);
  static void rebuildValStringsNoCase(Nim::ChangeDescriptor& cd, AttributesNoCase attributes);
  static void stripCommentLines(Nim::ChangeDescriptor& cd);
  static bool IsMasterConstraint(const std::string& constraints);
  // Answers the change's lines as they are after the rules.
  ChangeValues applyRules(PropagatorRequest& request);
  // False when the map failed or, for a Python map, answered no change
  // (then *noChange is set, when given).
  bool runMap(const MapDescriptor& map, PropagatorRequest& request, bool* noChange = nullptr);

  // Ordering and merging of the collected changes before publishing.
  static void normalize(std::vector<CollectedChange>& collected) { Publisher::normalize(collected); }
  static bool mergeSameType(CollectedChange& kept, const CollectedChange& other) {
    return Publisher::mergeSameType(kept, other);
  }

 private:
  void Dispatch(std::unique_ptr<PropagatorRequest> request);
  // The change waits for its master: the request as it came (with what
  // its source heard already) is held back under the master's name.
  void HoldForMaster(std::unique_ptr<PropagatorRequest> pristine, const PropagatorRequest& request,
                     const WaitForMaster& wait);
  // A change read back from the journal takes the present registration of
  // its source's name as its source.
  void ResolveRestoredSource(PropagatorRequest& request);
  // values: the request's lines, parsed. The steps below that rewrite the
  // lines keep them up to date, so that no step reads the lines again.
  void propagate(PropagatorRequest& request, ChangeValues values, MapRunSet& runs,
                 std::vector<CollectedChange>& collected);
  // The steps of propagate, in their order.
  void prepareRequest(PropagatorRequest& request, const std::string& root, const ChangeValues& values);
  // False when no master could be asked: the transaction failed at its source.
  bool askMaster(PropagatorRequest& request, const std::string& root, ChangeValues& values,
                 std::vector<CollectedChange>& collected, bool* accepted, int32_t* masterId, int* result);
  // Whether the change's requester waits at its source for the verdict.
  static bool RequesterWaitsAtSource(const Nim::ChangeDescriptor& cd);
  // Asks the source, the master of the change's type, whether its
  // requester still waits (the context marked kSourceValidationKey for the
  // call); validated as by any other master.
  bool validateAtSource(PropagatorRequest& request, ChangeValues& values, const std::string& root,
                        Nim::DSMCallback_var& master, Nim::UpdateResult* answer, int32_t* masterId, bool* dorez);
  void rejectAtSource(PropagatorRequest& request, const std::string& root);
  // False when the master turned the change into one that goes no further.
  bool commitValidated(PropagatorRequest& request, const std::string& root, int result, const ChangeValues& values);
  void runMaps(PropagatorRequest& request, const std::string& root, int result, MapRunSet& runs,
               std::vector<CollectedChange>& collected);
  void collect(PropagatorRequest& request, int32_t masterId, const ChangeValues& values,
               std::vector<CollectedChange>& collected);
  // Commits at the source: the outcome is decided for this dispatch.
  void commitNow(PropagatorRequest& request, const ChangeValues& values);
  void DumpChange(const char* banner, const Nim::ChangeDescriptor& cd);
  Lexer CurrentLexer();

  RouterLog& log_;
  EngineConfig& config_;
  RouterTimings timings_;
  Registrations& registrations_;
  SubscriptionMgr& subscriptions_;
  POA_Nim::Router* map_router_ = nullptr;
  Journal* journal_ = nullptr;
  MapCatalog maps_;
  QManager queues_;
  std::mutex lexer_lock_;
  Lexer lexer_;
  std::mutex map_lock_;
  PythonMapRunner python_runner_;
  int depth_ = 0;  // pump thread only
  MasterValidation validation_;
  // Holds the calls to subscribers; stopped before the queues they may
  // touch go.
  Publisher publisher_;
  // Last member: built after, and stopped before, everything it uses.
  std::unique_ptr<RequestPump> pump_;
};

// The deepest level at which a mapped change is still propagated. Maps
// feeding each other in a cycle of up to 19 maps still run their 13 times
// each; longer chains stop here.
constexpr int kMaxPropagationDepth = 256;

// Splits a value line at its first "="; false for a line without one.
bool SplitValueLine(const std::string& line, std::string* name, std::string* value);

}  // namespace nim::lumbra
