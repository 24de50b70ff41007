// Master validation: where a transaction commits at its source, which
// attached DSM is the master of a type, and what its answer does.
#include <algorithm>
#include <chrono>

#include "orb/call_timeout.h"
#include "protocol/context.h"
#include "protocol/earlier_try.h"
#include "router/master_validation.h"
#include "router/propagator.h"
#include "router/publishing.h"
#include "router/qmanager.h"
#include "router/registrations.h"
#include "router/subscription_mgr.h"

namespace nim::lumbra {
namespace {

bool IsDorez(const std::string& name) { return name == "DOREZ" || name == "dorez"; }

// The change as a master is asked it: when an earlier try may have made
// it, the master reads so, so that an addition that did is not refused as
// one that exists.
Nim::ChangeDescriptor AskedOf(const Nim::ChangeDescriptor& cd, bool maybeMade) {
  Nim::ChangeDescriptor asked = cd;
  if (maybeMade) {
    std::string text = asked.trans_context.in();
    nim::protocol::CContext::AppendEntry(text, nim::protocol::kMayHaveBeenMadeKey, "1",
                                         nim::protocol::kContextSeparator);
    asked.trans_context = text.c_str();
  }
  return asked;
}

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
  const std::string missing = "Required Master not found.Make sure DSM is running: " + root +
                              ", Transaction ID: " + std::to_string(cd.transID);
  if (!master) throw RouterException(missing);
  if (CORBA::is_nil(master->callback.in())) throw MasterNotAttached(missing, master->name);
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

bool MasterValidation::takeAnswer(PropagatorRequest& request, ChangeValues& values, Nim::UpdateResult answer,
                                  const Nim::SeqStr& added, const std::string& text, bool dorez) {
  log_.Log(kLogTrace, FormatText(22116, {std::to_string(static_cast<int>(answer))}));
  switch (answer) {
    case Nim::success:
      if (dorez && added.length() > 0) {
        mergeAddedValues(added, request);
        values = ChangeValues::Parse(request.cd.valStrings);
      }
      return true;
    case Nim::modified:
      if (added.length() > 0) {
        // The master's values merge in any case of their paths, which
        // orders the lines anew: they are read once more.
        mergeAddedValues(added, request);
        values = ChangeValues::Parse(request.cd.valStrings);
      }
      return true;
    case Nim::ignored:
      return false;
    default: {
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
}

void MasterValidation::callMaster(Nim::DSMCallback_ptr master, const Nim::ChangeDescriptor& cd, MasterAsk& ask) {
  bool answered = false;
  Nim::UpdateResult result = Nim::success;
  Nim::SeqStr added;
  std::string text;
  bool absent = false;
  bool maybeMade = false;
  std::string why;
  try {
    Nim::UpdateMsg_var msg;
    {
      nim::orb::ScopedCallTimeout bound(timings_.masterUpdate);
      result = master->Update(cd, msg.out());
    }
    answered = true;
    added = msg->msgObjects;
    text = msg->msgText.in();
  } catch (const CORBA::SystemException& ex) {
    log_.LogException(LoadText(22092), ex);
    why = DescribeCurrentException();
    absent = true;
    // Refused before the master saw it, or not: only the first is sure.
    maybeMade = ex.completed() != CORBA::COMPLETED_NO;
  } catch (const Nim::DSMFailure& ex) {
    log_.Log(kLogError, LoadText(22093) + ex.reason.in());
    why = DescribeCurrentException();
  } catch (...) {
    log_.Log(kLogError, LoadText(22094));
    why = DescribeCurrentException();
  }
  {
    std::lock_guard<std::mutex> hold(ask.lock);
    ask.done = true;
    ask.answered = answered;
    ask.result = result;
    ask.added = added;
    ask.text = text;
    ask.absent = absent;
    ask.maybeMade = ask.maybeMade || maybeMade;
    ask.why = why;
  }
  ask.finished.notify_all();
}

void MasterValidation::namedUnvalidated(const PropagatorRequest& request, const std::string& master,
                                        const std::string& why, int tries, bool maybeMade, bool refused) {
  const std::string change =
      "Change " + std::to_string(static_cast<long>(request.cd.transID)) + " (" + ChangeObject(request.cd) + ")";
  const std::string who = master.empty() ? std::string("DSM") : master;
  const std::string how = " (" + why + ", " + std::to_string(tries) + (tries == 1 ? " try" : " tries") + ")";
  if (refused) {
    // A verdict, not an absence: asking again would give the same one.
    log_.Log(kLogWarning, change + " was refused by its master " + who + how +
                              ": it reaches neither the master's store nor the stores past it, while the stores "
                              "it reached before keep it; correct it and change it again");
    return;
  }
  if (maybeMade) {
    log_.Log(kLogWarning, change + " was not validated by its master " + who + how +
                              ": a try may have reached " + who + ", so whether " + who +
                              " holds it is unknown; it reaches no store past " + who +
                              ", while the stores it reached before keep it; change it again once the master runs");
    return;
  }
  // The master gave no verdict: the change is named, as it goes no
  // further than the stores it reached before (its source among them).
  log_.Log(kLogWarning, change + " was not validated by its master " + who + how +
                            ": it reaches neither the master's store nor the stores past it, while the stores "
                            "it reached before keep it; change it again once the master runs");
}

std::shared_ptr<MasterAsk> MasterValidation::askOf(PropagatorRequest& request) {
  if (!request.masterAsk) {
    auto ask = std::make_shared<MasterAsk>();
    ask->since = std::chrono::steady_clock::now();
    ask->pause = timings_.resendRetryMin;
    // The engine before this one sent it to a master already.
    ask->maybeMade = request.restoredTriedMaster;
    request.masterAsk = ask;
  }
  return request.masterAsk;
}

void MasterValidation::waitForAttach(PropagatorRequest& request, const std::string& master) {
  // What this dispatch did before reached DSMs already: it is not done
  // again, so the change cannot wait aside.
  if (CurrentTransactionContext().reachedOthers) return;
  std::shared_ptr<MasterAsk> ask = askOf(request);
  const auto deadline = ask->since + timings_.masterAbsent;
  if (std::chrono::steady_clock::now() < deadline) throw WaitForMaster{master, deadline, false};
  request.masterAsk.reset();
  namedUnvalidated(request, master, "it has not attached to this engine", ask->tries, ask->maybeMade);
}

bool MasterValidation::validateUntilAnswered(PropagatorRequest& request, ChangeValues& values,
                                             const std::string& root, Nim::DSMCallback_var& master,
                                             Nim::UpdateResult* result, int32_t* masterId, bool* dorez) {
  TransactionContext& context = CurrentTransactionContext();
  const bool first = !context.reachedOthers;
  context.reachedOthers = true;
  const std::string name = registrations_.CompletedName(*masterId);
  // What this dispatch did before reached DSMs already: it is not done
  // again, so the change cannot wait aside.
  if (!first || name.empty()) {
    request.masterAsk.reset();
    return validateInPlace(request, values, root, master, result, masterId, dorez);
  }
  std::shared_ptr<MasterAsk> ask = askOf(request);
  const auto never = std::chrono::steady_clock::time_point::max();
  // Changes before it wait for this master: it waits behind them.
  if (propagator_.WaitsFor(name)) throw WaitForMaster{name, never, false};
  bool earlierAnswer = false;
  {
    std::lock_guard<std::mutex> hold(ask->lock);
    // Its call is still out: the call's end lets it go on.
    if (!ask->done) throw WaitForMaster{name, never, true};
    earlierAnswer = ask->answered;
  }
  const std::string change =
      "Change " + std::to_string(static_cast<long>(request.cd.transID)) + " (" + ChangeObject(request.cd) + ")";
  if (!earlierAnswer) {
    const Nim::ChangeDescriptor asked = AskedOf(request.cd, ask->maybeMade);
    {
      std::lock_guard<std::mutex> hold(ask->lock);
      ask->done = false;
      ask->answered = false;
    }
    ++ask->tries;
    propagator_.KeepTriedMaster(request);
    Nim::DSMCallback_var callee = Nim::DSMCallback::_duplicate(master.in());
    auto job = [this, ask, callee, asked, name]() {
      callMaster(callee.in(), asked, *ask);
      // A change that waits for this call goes on now.
      propagator_.MasterMayAnswer(name);
    };
    if (!calls_.Post(job)) callMaster(callee.in(), asked, *ask);
    std::unique_lock<std::mutex> hold(ask->lock);
    const auto waitUntil = std::chrono::steady_clock::now() + std::min(timings_.masterWait, timings_.masterUpdate);
    if (!ask->finished.wait_until(hold, waitUntil, [&] { return ask->done; })) {
      // A hung master: the call goes on, and the change waits for its end.
      log_.Log(kLogWarning, change + " waits for its master " + name + ", which has not answered in " +
                                std::to_string(std::min(timings_.masterWait, timings_.masterUpdate).count()) +
                                " ms; the changes of other routes go on");
      throw WaitForMaster{name, never, true};
    }
  }
  std::unique_lock<std::mutex> hold(ask->lock);
  if (ask->answered) {
    const Nim::UpdateResult answer = ask->result;
    const Nim::SeqStr added = ask->added;
    const std::string text = ask->text;
    hold.unlock();
    if (ask->tries > 1 || earlierAnswer) {
      log_.Log(kLogWarning, change + " was validated by its master at try " + std::to_string(ask->tries));
    }
    request.masterAsk.reset();
    *result = answer;
    return takeAnswer(request, values, answer, added, text, *dorez);
  }
  const bool absent = ask->absent;
  const bool maybeMade = ask->maybeMade;
  const std::string why = ask->why;
  hold.unlock();
  // An empty resend queue marks the master as expected back.
  queues_.createQueue(name);
  const auto after = std::chrono::steady_clock::now();
  if (absent && after - ask->since < timings_.masterAbsent) {
    // Asked again once it may answer: it attaches, or the pause is over.
    const auto retryAt = after + ask->pause;
    ask->pause = std::min(ask->pause * 2, timings_.resendRetryMax);
    if (ask->tries == 1) {
      log_.Log(kLogWarning, change + " waits for its master " + name + " (" + why +
                                "); the changes of other routes go on");
    }
    throw WaitForMaster{name, retryAt, false};
  }
  request.masterAsk.reset();
  namedUnvalidated(request, name, why, ask->tries, maybeMade, !absent);
  return false;
}

bool MasterValidation::validateInPlace(PropagatorRequest& request, ChangeValues& values, const std::string& root,
                                       Nim::DSMCallback_var& master, Nim::UpdateResult* result, int32_t* masterId,
                                       bool* dorez) {
  const auto bound = std::min(timings_.masterWait, timings_.masterUpdate);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::chrono::milliseconds pause = timings_.resendRetryMin;
  bool maybeMade = request.restoredTriedMaster;
  const std::string change =
      "Change " + std::to_string(static_cast<long>(request.cd.transID)) + " (" + ChangeObject(request.cd) + ")";
  for (int tries = 1;; ++tries) {
    const std::string name = registrations_.CompletedName(*masterId);
    auto ask = std::make_shared<MasterAsk>();
    ask->done = false;
    const Nim::ChangeDescriptor asked = AskedOf(request.cd, maybeMade);
    propagator_.KeepTriedMaster(request);
    Nim::DSMCallback_var callee = Nim::DSMCallback::_duplicate(master.in());
    // On a call worker, so that a hung master holds the pump only as long
    // as the bound: its call goes on, and its answer moves nothing.
    if (!calls_.Post([this, ask, callee, asked] { callMaster(callee.in(), asked, *ask); })) throw DispatchStopped{};
    std::unique_lock<std::mutex> hold(ask->lock);
    const bool ended = ask->finished.wait_until(hold, deadline, [&] { return ask->done; });
    const bool answered = ended && ask->answered;
    const Nim::UpdateResult answer = ask->result;
    const Nim::SeqStr added = ask->added;
    const std::string text = ask->text;
    const bool absent = ended && ask->absent;
    maybeMade = maybeMade || !ended || ask->maybeMade;
    const std::string why = ended ? ask->why : "no answer in " + std::to_string(bound.count()) + " ms";
    hold.unlock();
    if (answered) {
      if (tries > 1) log_.Log(kLogWarning, change + " was validated by its master at try " + std::to_string(tries));
      *result = answer;
      return takeAnswer(request, values, answer, added, text, *dorez);
    }
    if (propagator_.Stopping()) throw DispatchStopped{};
    // An empty resend queue marks the master as expected back; what joins
    // it is resent to the master while it stays registered.
    if (!name.empty()) queues_.createQueue(name);
    // Asked again, once a pause is over, of the master attached then.
    bool found = false;
    while (absent && !found) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= pause) break;
      if (!propagator_.PauseUnlessStopping(pause)) throw DispatchStopped{};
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
    namedUnvalidated(request, name, why, tries, maybeMade, ended && !absent);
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
