#pragma once
// The router's engine: the transaction queue with its pump, the dispatch of
// one transaction, publishing to subscribers and the outcome to the source.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "router/engine_config.h"
#include "router/propagator_request.h"
#include "router/qmanager.h"
#include "router/request_pump.h"
#include "router/router_log.h"
#include "router/router_timing.h"
#include "rules/lexer.h"
#include "rules/map_catalog.h"

namespace nim::lumbra {

class router_i;
struct DSMRegistration;

// Everything below runs on the pump thread except Enqueue (ORB threads),
// Reload (the thread of SyncEngine::Init) and the queue pass-throughs.
// lexer_lock_ guards lexer_. The catalogue and the queue manager lock for
// themselves.
class Propagator {
 public:
  Propagator(RouterLog& log, EngineConfig& config, const Lexer& lexer, const RouterTimings& timings);
  // Stops the pump and waits for it before anything it uses goes away.
  virtual ~Propagator();
  Propagator(const Propagator&) = delete;
  Propagator& operator=(const Propagator&) = delete;

  void SetRouter(router_i* router) { router_ = router; }
  // Starts the pump thread and waits the start-up pause.
  void Start();
  void StopPump();
  void Enqueue(std::unique_ptr<PropagatorRequest> request);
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

  // Helpers on value lines shared by the propagation steps.
  std::string GetRootType(const Nim::ChangeDescriptor& cd);
  static std::string getOpType(const Nim::ChangeDescriptor& cd, const std::string& root);
  static std::map<std::string, std::string> parseAttributes(const Nim::SeqStr& lines);
  static void rebuildValStrings(Nim::ChangeDescriptor& cd, std::map<std::string, std::string> attributes);
  static void stripCommentLines(Nim::ChangeDescriptor& cd);
  void applyRules(PropagatorRequest& request);

 private:
  void Dispatch(std::unique_ptr<PropagatorRequest> request);
  void propagate(PropagatorRequest& request, std::vector<CollectedChange>& collected);
  void setCommitType(PropagatorRequest& request, const std::string& root);
  void publishCollected(std::vector<CollectedChange>& collected);
  void publishType(PropagatorRequest& copy, int32_t masterId);
  // One delivery; false when the change has to be queued for the DSM.
  bool deliver(DSMRegistration& registration, const Nim::ChangeDescriptor& cd, const std::string& root);
  void commitSource(PropagatorRequest& request, Nim::UpdateResult result);
  void notifyClient(PropagatorRequest& request, Nim::UpdateResult result);
  void failSource(PropagatorRequest& request, Nim::UpdateResult result);
  void signalEnd(const PropagatorRequest& request);
  Lexer CurrentLexer();

  RouterLog& log_;
  EngineConfig& config_;
  RouterTimings timings_;
  router_i* router_ = nullptr;
  MapCatalog maps_;
  QManager queues_;
  std::mutex lexer_lock_;
  Lexer lexer_;
  int depth_ = 0;  // pump thread only
  // Last member: built after, and stopped before, everything it uses.
  std::unique_ptr<RequestPump> pump_;
};

}  // namespace nim::lumbra
