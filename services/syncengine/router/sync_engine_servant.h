#pragma once
// The SyncEngine object: takes the configuration, creates the router and
// hands out its reference.

#include <functional>
#include <mutex>
#include <string>

#include "router/engine_config.h"
#include "router/router_log.h"
#include "router/router_servant.h"
#include "router/router_timing.h"
#include "sync_engine.hh"
#include "thread/worker_thread.h"

namespace nim::lumbra {

// Where the router keeps its journal: not at all, or in `folder`, or with
// an empty folder in the home folder of the configuration (ROUTERHOME).
struct JournalPlace {
  bool enabled = false;
  std::string folder;
};

// Served from a single-threaded POA; lock_ still guards router_ so that
// tests may call it from several threads (the shutdown thread guards its own
// start).
class SyncEngine_i : public POA_Nim::SyncEngine {
 public:
  // `shutdown` ends the server; Stop calls it after the shutdown delay.
  SyncEngine_i(RouterLog& log, std::function<void()> shutdown, const RouterTimings& timings = DefaultTimings(),
               JournalPlace journal = JournalPlace());
  ~SyncEngine_i() override;

  CORBA::Boolean Init(const Nim::SeqStr& config) override;
  CORBA::Boolean Run() override { return true; }
  CORBA::Boolean Pause() override;
  CORBA::Boolean Stop() override;
  CORBA::Boolean Sync() override;
  Nim::Router_ptr GetRouter() override;
  CORBA::Boolean PingSE() override { return true; }

  EngineConfig& config() { return config_; }
  // Null before the first successful Init.
  router_i* router();
  // Stops the router, if any, before the server ends: nothing goes out
  // after it. False when calls to DSMs were still out after the stop's
  // bound.
  bool StopRouter();

 private:
  // Checks a configuration before it replaces the running one; a refusal
  // is logged and leaves the running configuration and router untouched.
  // Caller holds lock_.
  bool AcceptConfiguration(const CIniConfig& candidate);

  RouterLog& log_;
  std::function<void()> shutdown_;
  RouterTimings timings_;
  JournalPlace journal_;
  EngineConfig config_;
  std::mutex lock_;
  PortableServer::Servant_var<router_i> router_;
  nim::thread::WorkerThread shutdown_thread_;  // started once, by the first Stop
};

}  // namespace nim::lumbra
