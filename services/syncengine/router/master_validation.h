#pragma once
// Master validation: where a transaction commits at its source, which
// attached DSM is the master of a type, and what its answer does.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "router/job_threads.h"
#include "router/propagation_step.h"
#include "router/propagator_request.h"
#include "router/router_log.h"
#include "router/router_timing.h"
#include "rules/map_catalog.h"

namespace nim::lumbra {

// The validation of a change by its master while the master gives no
// verdict: shared by the dispatches of the change (it waits for the master
// between them) and the call out to the master. lock guards the call's
// outcome (done to why); the rest is the pump thread's.
struct MasterAsk {
  std::mutex lock;
  std::condition_variable finished;
  bool done = true;  // no call is out
  bool answered = false;
  Nim::UpdateResult result = Nim::success;
  Nim::SeqStr added;  // msgObjects of the answer
  std::string text;   // msgText of the answer
  bool absent = false;     // the call ended in a system exception
  bool maybeMade = false;  // a call that may have reached the master ended without an answer (or the
                           // engine before this one sent it)
  std::string why;         // what the master raised instead of an answer

  int tries = 0;
  std::chrono::steady_clock::time_point since;  // when the change first waited
  std::chrono::milliseconds pause{0};           // before the next try of a master that is away
  bool held = false;                            // its wait was logged
};

// Thrown out of a dispatch whose change waits for its master: the pump
// holds the request back under the master's name until the master may
// answer (its call ended, a DSM attached, or retryAt).
struct WaitForMaster {
  std::string master;
  std::chrono::steady_clock::time_point retryAt;
  bool callOut = false;  // a call is out: its end lets the change go on
};

// Runs on the pump thread, for the propagator that owns it.
class MasterValidation : private PropagationStep {
 public:
  explicit MasterValidation(const PropagationParts& parts);

  void setCommitType(PropagatorRequest& request, const std::string& root);
  Nim::DSMCallback_ptr findMaster(const std::string& root, const Nim::ChangeDescriptor& cd, int32_t* masterId,
                                  bool* dorez);
  // The master of the change is known but not attached (its registration
  // restored at the start, its host not back yet): the first master of a
  // dispatch is waited for aside (WaitForMaster is thrown) from the
  // change's first wait for at most masterAbsent, and asked as soon as a
  // DSM attaches. Returns when the change cannot wait (a later master of
  // the dispatch) or waited past the bound; then it is named.
  void waitForAttach(PropagatorRequest& request, const std::string& master);
  // values: the request's lines, parsed; kept up to date when the lines
  // are rewritten.
  void mergeCollected(const std::string& root, PropagatorRequest& request, ChangeValues& values,
                      std::vector<CollectedChange>& collected, int depth);
  // The validation of propagation. The first master of a dispatch is
  // asked on a call worker and waited for at most masterWait: a master that
  // gives no verdict (not reachable, ended, hung) makes the change wait for
  // it aside (WaitForMaster is thrown), and the pump goes on with the
  // changes of other routes; changes for that master wait behind it, in
  // order. The change is dispatched again when the call ends (its late
  // answer is the verdict), when a DSM attaches, or after the resend's
  // pauses; a try after one that may have made the change says so to the
  // master (context _mayHaveBeenMade), and so does every try after a
  // restart of a change the engine before sent to a master. Past
  // masterAbsent a change the master never answered is named in a warning
  // and goes no further. A later master of the same dispatch (its earlier
  // steps reached other DSMs already) is asked in place, as
  // validateInPlace.
  bool validateUntilAnswered(PropagatorRequest& request, ChangeValues& values, const std::string& root,
                             Nim::DSMCallback_var& master, Nim::UpdateResult* result, int32_t* masterId, bool* dorez);
  static void mergeAddedValues(const Nim::SeqStr& added, PropagatorRequest& request);
  // Waits for the calls still out to masters, at most `bound` (false: some
  // are still out).
  bool StopCalls(std::chrono::milliseconds bound = std::chrono::milliseconds::max()) {
    return calls_.StopWithin(bound);
  }

 private:
  // The change's wait for its first master, made at its first wait.
  std::shared_ptr<MasterAsk> askOf(PropagatorRequest& request);
  // The master asked while the pump waits, and every other route with it:
  // asked again after the resend's pauses while it gives no answer for a
  // system exception, for at most masterWait in all; a stop of the pump
  // ends the dispatch (DispatchStopped).
  bool validateInPlace(PropagatorRequest& request, ChangeValues& values, const std::string& root,
                       Nim::DSMCallback_var& master, Nim::UpdateResult* result, int32_t* masterId, bool* dorez);
  // What an answer of the master does to the request.
  bool takeAnswer(PropagatorRequest& request, ChangeValues& values, Nim::UpdateResult answer,
                  const Nim::SeqStr& added, const std::string& text, bool dorez);
  // One Update to the master, its outcome in ask.
  void callMaster(Nim::DSMCallback_ptr master, const Nim::ChangeDescriptor& cd, MasterAsk& ask);
  // The warning that names a change its master gave no verdict on, or
  // refused (a DSMFailure).
  void namedUnvalidated(const PropagatorRequest& request, const std::string& master, const std::string& why,
                        int tries, bool maybeMade, bool refused = false);

  // The calls to masters; stopped before what they touch goes.
  JobThreads calls_{JobThreads::kUnlimited};
};

}  // namespace nim::lumbra
