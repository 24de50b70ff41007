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
  // *unanswered (when given): what the master raised instead of an answer;
  // *absent: whether that was a system exception (unreachable, ended or
  // timed out).
  bool validateWithMaster(PropagatorRequest& request, ChangeValues& values, Nim::DSMCallback_ptr master,
                          Nim::UpdateResult* result, int32_t masterId, bool dorez, std::string* unanswered = nullptr,
                          bool* absent = nullptr);
  // validateWithMaster, asked again while the master gives no answer for a
  // system exception: its host may have ended and be started again, and
  // whether it took the change is unknown. Each try looks the master up
  // anew (it attaches again under a new id). Bounded by masterAbsent; a
  // master that outlasted the bound is not waited for again until it
  // answers. A change left without an answer is named in a warning.
  bool validateUntilAnswered(PropagatorRequest& request, ChangeValues& values, const std::string& root,
                             Nim::DSMCallback_var& master, Nim::UpdateResult* result, int32_t* masterId, bool* dorez);
  static void mergeAddedValues(const Nim::SeqStr& added, PropagatorRequest& request);

 private:
  // The master whose absence outlasted the bound; -1: none.
  int32_t waited_out_ = -1;
};

}  // namespace nim::lumbra
