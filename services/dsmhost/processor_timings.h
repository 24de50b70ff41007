#pragma once
// The pacing and admission limits of the DSM's outbound road, in one place.
// The defaults are the system's; tests shorten them.

#include <chrono>
#include <string>

namespace nim::dsmhost {

// A pump may sleep this long after every item and after every drain. None
// by default: the governor, which holds each change until the router closes
// the one before the limit, is what paces the road; a sleep here only held
// every source to ten changes a second.
constexpr std::chrono::milliseconds kPumpPacing{0};
// Each pump pauses this long after starting its thread.
constexpr std::chrono::milliseconds kPumpStartPause{1000};
// At most this many changes the router has not closed with endTrans.
constexpr int kGovernorLimit = 2;
// How long a change waits for room before the outstanding transactions are
// taken for lost.
constexpr std::chrono::milliseconds kGovernorWait{60000};
// While a change waits for room, the router is asked this often whether it
// is still there, so that a router that died with transactions open is
// noticed although no call to it fails.
constexpr std::chrono::milliseconds kRouterProbeInterval{5000};
// Bound of one call to the router, so that a router that never answers
// cannot hold the router lock (and with it a detach) for ever.
constexpr std::chrono::milliseconds kRouterCallBound{60000};
// A change sent to a router that was lost before it closed the change waits
// this long, once the host is attached to a new router, for the new one to
// report its outcome (a sync engine restored from its journal does); only
// then is it rejected to the driver's agent as of unknown outcome.
constexpr std::chrono::milliseconds kOutcomeWait{300000};

// A change the device fails is set aside only when the device took another
// change after its first failure and it fails again at least this long
// after that first failure: a fault that every change meets, or a device
// that is unwell for a few seconds, sets nothing aside.
constexpr std::chrono::milliseconds kSetAsideAfter{30000};

struct ProcessorTimings {
  std::chrono::milliseconds pump_pacing = kPumpPacing;
  std::chrono::milliseconds pump_start_pause = kPumpStartPause;
  int governor_limit = kGovernorLimit;
  std::chrono::milliseconds governor_wait = kGovernorWait;
  std::chrono::milliseconds router_call_bound = kRouterCallBound;
  std::chrono::milliseconds router_probe_interval = kRouterProbeInterval;
  std::chrono::milliseconds outcome_wait = kOutcomeWait;
  std::chrono::milliseconds set_aside_after = kSetAsideAfter;
  // Where the configuration of a driver that failed to load is written;
  // empty: the program's folder.
  std::string diagnosis_folder;
};

}  // namespace nim::dsmhost
