#pragma once
// Master validation: where a transaction commits at its source, which
// attached DSM is the master of a type, and what its answer does.

#include <cstdint>
#include <string>
#include <vector>

#include "router/propagator_request.h"
#include "router/router_log.h"
#include "router/router_timing.h"
#include "rules/map_catalog.h"

namespace nim::lumbra {

class Propagator;
class QManager;
class Registrations;
class SubscriptionMgr;

// Runs on the pump thread, for the propagator that owns it.
class MasterValidation {
 public:
  // Everything passed in belongs to the propagator or the router and
  // outlives this.
  MasterValidation(Propagator& propagator, RouterLog& log, const RouterTimings& timings,
                   Registrations& registrations, SubscriptionMgr& subscriptions, MapCatalog& maps,
                   QManager& queues);
  MasterValidation(const MasterValidation&) = delete;
  MasterValidation& operator=(const MasterValidation&) = delete;

  void setCommitType(PropagatorRequest& request, const std::string& root);
  Nim::DSMCallback_ptr findMaster(const std::string& root, const Nim::ChangeDescriptor& cd, int32_t* masterId,
                                  bool* dorez);
  void mergeCollected(const std::string& root, PropagatorRequest& request, std::vector<CollectedChange>& collected,
                      int depth);
  bool validateWithMaster(PropagatorRequest& request, Nim::DSMCallback_ptr master, Nim::UpdateResult* result,
                          int32_t masterId, bool dorez);
  static void mergeAddedValues(const Nim::SeqStr& added, PropagatorRequest& request);

 private:
  Propagator& propagator_;
  RouterLog& log_;
  const RouterTimings& timings_;
  Registrations& registrations_;
  SubscriptionMgr& subscriptions_;
  MapCatalog& maps_;
  QManager& queues_;
};

}  // namespace nim::lumbra
