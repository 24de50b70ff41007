#pragma once
// What the propagator's steps (master validation, publishing) share: the
// propagator that owns them and the router's parts they work on.

namespace nim::lumbra {

class MapCatalog;
class Propagator;
class QManager;
class Registrations;
class RouterLog;
class SubscriptionMgr;
struct RouterTimings;

// Everything named belongs to the propagator or the router and outlives
// the steps.
struct PropagationParts {
  Propagator& propagator;
  RouterLog& log;
  const RouterTimings& timings;
  Registrations& registrations;
  SubscriptionMgr& subscriptions;
  MapCatalog& maps;
  QManager& queues;
};

class PropagationStep {
 protected:
  explicit PropagationStep(const PropagationParts& parts)
      : propagator_(parts.propagator),
        log_(parts.log),
        timings_(parts.timings),
        registrations_(parts.registrations),
        subscriptions_(parts.subscriptions),
        maps_(parts.maps),
        queues_(parts.queues) {}
  PropagationStep(const PropagationStep&) = delete;
  PropagationStep& operator=(const PropagationStep&) = delete;

  Propagator& propagator_;
  RouterLog& log_;
  const RouterTimings& timings_;
  Registrations& registrations_;
  SubscriptionMgr& subscriptions_;
  MapCatalog& maps_;
  QManager& queues_;
};

}  // namespace nim::lumbra
