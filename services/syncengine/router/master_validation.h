#pragma once
// Master validation: where a transaction commits at its source, which
// attached DSM is the master of a type, and what its answer does.

#include <cstdint>
#include <string>
#include <vector>

#include "router/propagation_step.h"
#include "router/propagator_request.h"
#include "router/router_log.h"
#include "router/router_timing.h"
#include "rules/map_catalog.h"

namespace nim::lumbra {

// Runs on the pump thread, for the propagator that owns it.
class MasterValidation : private PropagationStep {
 public:
  explicit MasterValidation(const PropagationParts& parts);

  void setCommitType(PropagatorRequest& request, const std::string& root);
  Nim::DSMCallback_ptr findMaster(const std::string& root, const Nim::ChangeDescriptor& cd, int32_t* masterId,
                                  bool* dorez);
  // values: the request's lines, parsed; kept up to date when the lines
  // are rewritten.
  void mergeCollected(const std::string& root, PropagatorRequest& request, ChangeValues& values,
                      std::vector<CollectedChange>& collected, int depth);
  bool validateWithMaster(PropagatorRequest& request, ChangeValues& values, Nim::DSMCallback_ptr master,
                          Nim::UpdateResult* result, int32_t masterId, bool dorez);
  static void mergeAddedValues(const Nim::SeqStr& added, PropagatorRequest& request);
};

}  // namespace nim::lumbra
