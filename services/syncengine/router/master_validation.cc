// Master validation: where a transaction commits at its source, which
// attached DSM is the master of a type, and what its answer does.
#include <algorithm>
#include <chrono>

#include "orb/call_timeout.h"
#include "router/master_validation.h"
#include "router/propagator.h"
#include "router/publishing.h"
#include "router/qmanager.h"
#include "router/registrations.h"
#include "router/subscription_mgr.h"

namespace nim::lumbra {
namespace {

bool IsDorez(const std::string& name) { return name == "DOREZ" || name == "dorez"; }

}  // namespace

MasterValidation::MasterValidation(const PropagationParts& parts) : PropagationStep(parts) {}

void MasterValidation::setCommitType(PropagatorRequest& request, const std::string& root) {
  const MapDescriptor rootMap = maps_.FindRootMap(root);
  if (!rootMap.mapFile.empty()) {
    request.commitType = rootMap.targetType;
    request.saveOriginal = true;
  } else if (maps_.IsControlledType(root)) {
    request.commitType = root;
  } else {
    request.commitType = "none";
  }
}

Nim::DSMCallback_ptr MasterValidation::findMaster(const std::string& root, const Nim::ChangeDescriptor& cd,
                                            int32_t* masterId, bool* dorez) {
  if (!maps_.IsControlledType(root)) return Nim::DSMCallback::_nil();
  SubscriptionMgr& subscriptions = subscriptions_;
  std::lock_guard<std::recursive_mutex> hold(registrations_.lock());
  RegistrationPtr master;
  for (const RegistrationPtr& registration : registrations_.completed()) {
    DSMRegistration& r = *registration;
    if (!subscriptions.isSubscribed(r, root, cd)) continue;
    const std::vector<SubscriptionEntry> entries = r.subscriptions;
    for (const SubscriptionEntry& entry : entries) {
      if (text::IEquals(entry.type, root) && Propagator::IsMasterConstraint(entry.constraints) &&
          subscriptions.matchConstraints(r, cd, root)) {
        master = registration;
        break;
      }
    }
  }
  if (!master || CORBA::is_nil(master->callback.in())) {
    throw RouterException("Required Master not found.Make sure DSM is running: " + root +
                          ", Transaction ID: " + std::to_string(cd.transID));
  }
  *masterId = master->id;
  // The merge rule of the master that was chosen, not of an earlier
  // candidate that a later one replaced.
  *dorez = IsDorez(master->name);
  return Nim::DSMCallback::_duplicate(master->callback.in());
}

void MasterValidation::mergeCollected(const std::string& root, PropagatorRequest& request, ChangeValues& values,
                                      std::vector<CollectedChange>& collected, int depth) {
  if (collected.empty()) return;
  Publisher::normalize(collected);
  // Deepest first; changes of equal depth in the order they were collected.
  std::reverse(collected.begin(), collected.end());
  for (const CollectedChange& change : collected) {
    if (change.depth <= depth || !text::IEquals(propagator_.RootOf(change.values()), root)) continue;
    ChangeValues::Values attributes = values.values();
    const ChangeValues& deeper = change.values();
    if (deeper.plain()) {
      for (const auto& [name, value] : deeper.values()) attributes[name] = value;
    } else {
      // A later line of a path overrides an earlier one, and a line without
      // "=" adds nothing: only the lines themselves tell.
      const Nim::SeqStr& lines = change.request.cd.valStrings;
      for (CORBA::ULong i = 0; i < lines.length(); ++i) {
        std::string name;
        std::string value;
        if (SplitValueLine(lines[i].in(), &name, &value)) attributes[name] = value;
      }
    }
    values = ChangeValues::FromValues(attributes);
    ChangeValues::WriteTo(request.cd, std::move(attributes));
    break;
  }
}

bool MasterValidation::validateWithMaster(PropagatorRequest& request, ChangeValues& values,
                                          Nim::DSMCallback_ptr master, Nim::UpdateResult* result, int32_t masterId,
                                          bool dorez, std::string* unanswered, bool* absent) {
  std::lock_guard<std::recursive_mutex> hold(registrations_.lock());
  if (CORBA::is_nil(master)) return false;
  std::string why;
  try {
    Nim::UpdateMsg_var msg;
    {
      nim::orb::ScopedCallTimeout bound(timings_.masterUpdate);
      *result = master->Update(request.cd, msg.out());
    }
    log_.Log(kLogTrace, FormatText(22116, {std::to_string(static_cast<int>(*result))}));
    switch (*result) {
      case Nim::success:
        if (dorez && msg->msgObjects.length() > 0) {
          mergeAddedValues(msg->msgObjects, request);
          values = ChangeValues::Parse(request.cd.valStrings);
        }
        return true;
      case Nim::modified:
        if (msg->msgObjects.length() > 0) {
          // The master's values merge in any case of their paths, which
          // orders the lines anew: they are read once more.
          mergeAddedValues(msg->msgObjects, request);
          values = ChangeValues::Parse(request.cd.valStrings);
        }
        return true;
      case Nim::ignored:
        return false;
      default: {
        const std::string text = msg->msgText.in();
        log_.Log(kLogError, text);
        request.messages.push_back(text);
        TransactionContext& context = CurrentTransactionContext();
        // Only this transaction's own saved original makes it dead.
        if (context.savedOriginal && context.savedOriginal->request.cd.transID == request.cd.transID) {
          context.savedOriginal.reset();
          request.dead = true;
        }
        return false;
      }
    }
  } catch (const CORBA::SystemException& ex) {
    log_.LogException(LoadText(22092), ex);
    why = DescribeCurrentException();
    if (absent != nullptr) *absent = true;
  } catch (const Nim::DSMFailure& ex) {
    log_.Log(kLogError, LoadText(22093) + ex.reason.in());
    why = DescribeCurrentException();
  } catch (...) {
    log_.Log(kLogError, LoadText(22094));
    why = DescribeCurrentException();
  }
  // An empty resend queue marks the master as expected back; what joins it
  // is resent to the master while it stays registered (publishType).
  const std::string name = registrations_.CompletedName(masterId);
  if (!name.empty()) queues_.createQueue(name);
  if (unanswered != nullptr) *unanswered = why;
  return false;
}

bool MasterValidation::validateUntilAnswered(PropagatorRequest& request, ChangeValues& values,
                                             const std::string& root, Nim::DSMCallback_var& master,
                                             Nim::UpdateResult* result, int32_t* masterId, bool* dorez) {
  const auto deadline = std::chrono::steady_clock::now() + timings_.masterAbsent;
  std::chrono::milliseconds pause = timings_.resendRetryMin;
  const std::string change =
      "Change " + std::to_string(static_cast<long>(request.cd.transID)) + " (" + ChangeObject(request.cd) + ")";
  for (int tries = 1;; ++tries) {
    std::string why;
    bool absent = false;
    const bool accepted =
        validateWithMaster(request, values, master.in(), result, *masterId, *dorez, &why, &absent);
    if (why.empty()) {
      if (*masterId == waited_out_) waited_out_ = -1;
      if (tries > 1) log_.Log(kLogWarning, change + " was validated by its master at try " + std::to_string(tries));
      return accepted;
    }
    const int32_t silent = *masterId;
    const std::string name = registrations_.CompletedName(silent);
    // Asked again, once a pause is over, of the master attached then.
    bool found = false;
    while (absent && silent != waited_out_ && !found) {
      if (std::chrono::steady_clock::now() + pause >= deadline) {
        waited_out_ = silent;
        break;
      }
      if (!propagator_.PauseUnlessStopping(pause)) break;
      pause = std::min(pause * 2, timings_.resendRetryMax);
      try {
        Nim::DSMCallback_var again = findMaster(root, request.cd, masterId, dorez);
        if (!CORBA::is_nil(again.in())) {
          master = again._retn();
          found = true;
        }
      } catch (const RouterException&) {
        // Not attached again yet.
      }
    }
    if (found) continue;
    // The master gave no verdict: the change is named, as it goes no
    // further than the stores it reached before (its source among them).
    log_.Log(kLogWarning, change + " was not validated by its master " + (name.empty() ? std::string("DSM") : name) +
                              " (" + why + ", " + std::to_string(tries) + (tries == 1 ? " try" : " tries") +
                              "): it reaches neither the master's store nor the stores past it, while the stores "
                              "it reached before keep it; change it again once the master runs");
    return false;
  }
}

void MasterValidation::mergeAddedValues(const Nim::SeqStr& added, PropagatorRequest& request) {
  AttributesNoCase attributes = Propagator::parseAttributesNoCase(request.cd.valStrings);
  for (CORBA::ULong i = 0; i < added.length(); ++i) {
    std::string name;
    std::string value;
    if (SplitValueLine(added[i].in(), &name, &value)) attributes[name] = value;
  }
  Propagator::rebuildValStringsNoCase(request.cd, std::move(attributes));
}

}  // namespace nim::lumbra
