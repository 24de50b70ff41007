#pragma once
// Every pause and call time-out of the sync engine, in one place. The pump's
// pauses, none by default, would pace the change flow; tests and the
// benchmark hand in other values.

#include <chrono>
#include <cstddef>
#include <string>

#include "configtext/timing_overrides.h"

namespace nim::lumbra {

struct RouterTimings {
  using ms = std::chrono::milliseconds;
  // The propagator waits this long after starting its pump thread.
  ms pumpStart{1000};
  // After each dispatched request, and again after the queue has drained.
  // None by default: a dispatch ends only when its subscribers answered
  // and its outcome went back, so the next request can follow at once; a
  // pause here only held the engine to three changes a second.
  ms afterRequest{0};
  // At the end of every dispatch; none by default, as above.
  ms afterDispatch{0};
  // Between the completion of an attach and the resend of its queue.
  ms resendDelay{5000};
  // Round-trip time-outs of the calls to DSMs.
  ms masterUpdate{240000};
  ms subscriberUpdate{90000};
  ms notifyResult{120000};
  // How long the pump waits for a subscriber's answer before the change
  // joins that subscriber's resend queue (marked as still being applied)
  // and the pump goes on: a hung subscriber costs its own changes a wait,
  // never the other routes. The call itself goes on (lateAnswer).
  ms subscriberWait{2000};
  // The pump stops waiting for a subscriber after subscriberUpdate, but the
  // call itself is bounded by this, so that a late answer is still seen (a
  // DSM host may wait longer than that for its own lock before it applies a
  // change). Stopping the router waits for such a call at most this long.
  ms lateAnswer{240000};
  // The closing endTrans and the resend's calls have no time-out of their
  // own in the protocol; they get the bound of their neighbours so that a
  // silent DSM cannot hold the router. The result and endTrans calls to a
  // source run on a call worker: the pump waits for them at most
  // subscriberWait.
  ms endTrans{120000};
  ms resendUpdate{90000};
  // A resend that finds its DSM not answering tries again after a pause
  // that starts here and doubles up to the bound.
  ms resendRetryMin{1000};
  ms resendRetryMax{60000};
  // How long the pump waits for a master's verdict before the change waits
  // for it aside (its call goes on, bounded by masterUpdate) and the
  // changes of other routes go on.
  ms masterWait{5000};
  // A master that gives no answer to a validation (its host ended, is not
  // reachable, or hangs) is asked again after the resend's pauses, when a
  // DSM attaches and when its call ends, for at least this long: the change
  // waits aside, and with it the changes for that master behind it. Past
  // it the change is named and goes no further. Longer than the state
  // agent's scan (5 minutes by default), so that a host it starts again is
  // waited for.
  ms masterAbsent{600000};
  // A stopping engine waits this long for its calls still out to DSMs
  // (a hung master's validation, a subscriber's late answer), then ends
  // without them: what they hear moves nothing, and the changes they were
  // for stay in the journal for the next start.
  ms stopCalls{3000};
  // How often the router looks at the operator's requests to send changes
  // set aside again (SetAside.resend).
  ms setAsideRequestPoll{1000};
  // SyncEngine::Pause answers after this wait.
  ms pauseWait{15000};
  // SyncEngine::Stop shuts the server down this long after answering.
  ms shutdownDelay{500};

  // Not a wait, but injected the same way: the most changes a DSM's resend
  // queue holds. Past it a change for that DSM is refused, logged and the
  // DSM marked for a full synchronisation. The default covers an outage of
  // hours at an ordinary change rate; a queued change costs a few KiB
  // (the queue's copy and the journal's).
  size_t queueLimit{10000};
  // The same bound in bytes (ChangeBytes): for each DSM's queue, and for all
  // queues together, so that changes with large values (photos) cannot take
  // the engine's memory while DSMs are down. The configuration's
  // [ROUTERHOME] keys ResendQueueBytes and ResendQueuesBytes set them.
  size_t queueBytesLimit{64u << 20};
  size_t queuesBytesLimit{256u << 20};
  // The most bytes the set-aside file holds; a change past it is not kept
  // (logged at error level).
  size_t setAsideBytesLimit{16u << 20};
};

// Pacing as the engine runs it.
inline RouterTimings DefaultTimings() { return RouterTimings{}; }

// No pacing at all: for tests and for measuring the dispatch cost.
inline RouterTimings UnpacedTimings() {
  RouterTimings t;
  t.pumpStart = t.afterRequest = t.afterDispatch = RouterTimings::ms(0);
  t.resendDelay = RouterTimings::ms(0);
  t.resendRetryMin = RouterTimings::ms(10);
  t.resendRetryMax = RouterTimings::ms(1000);
  t.pauseWait = t.shutdownDelay = RouterTimings::ms(0);
  t.setAsideRequestPoll = RouterTimings::ms(20);
  return t;
}

// Reads "name=milliseconds" entries separated by commas (the member names
// above) into *t, for runs that need shorter waits than the engine's own.
// False, naming the entry, for an unknown name or a bad number.
inline bool ApplyTimingOverrides(const std::string& text, RouterTimings* t, std::string* error) {
  using T = RouterTimings;
  const TimingMembers<T> names = {
      {"pumpStart", &T::pumpStart},         {"afterRequest", &T::afterRequest},
      {"afterDispatch", &T::afterDispatch}, {"resendDelay", &T::resendDelay},
      {"masterUpdate", &T::masterUpdate},
      {"masterWait", &T::masterWait},   {"subscriberUpdate", &T::subscriberUpdate},
      {"subscriberWait", &T::subscriberWait},
      {"notifyResult", &T::notifyResult},   {"lateAnswer", &T::lateAnswer},
      {"endTrans", &T::endTrans},           {"resendUpdate", &T::resendUpdate},
      {"resendRetryMin", &T::resendRetryMin}, {"resendRetryMax", &T::resendRetryMax},
      {"pauseWait", &T::pauseWait},         {"shutdownDelay", &T::shutdownDelay},
      {"setAsideRequestPoll", &T::setAsideRequestPoll}, {"masterAbsent", &T::masterAbsent},
      {"stopCalls", &T::stopCalls}};
  return nim::ApplyTimingOverrides(text, names, t, error);
}

}  // namespace nim::lumbra
