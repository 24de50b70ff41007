#pragma once
// The publishing DSM's DSM servant: a small state machine driven by the
// administration service, the configuration of the last Initialize, the
// router it attached to, and the exit that disconnects the subscribers and
// stops the server.

#include <change_flow.hh>
#include <dsm.hh>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "configtext/ini_config.h"
#include "dsmhost/processor_timings.h"
#include "publisher/adapter_handle.h"
#include "publisher/local_clock.h"
#include "thread/worker_thread.h"

namespace nim::server {
class CorbaServer;
}

namespace nim::pastrel {

class DSM_i;
class DSMCallback_i;

class StateReporter_i : public POA_Nim::StateReporter {
 public:
  explicit StateReporter_i(DSM_i* dsm) : dsm_(dsm) {}
  Nim::DSMState GetState() override;

 private:
  DSM_i* dsm_;
};

struct DsmTimings {
  // Bound of one call to the router, as the DSM host bounds it.
  std::chrono::milliseconds router_call_bound = dsmhost::kRouterCallBound;
  // The exit waits this long before it stops the server, so that the
  // caller of Exit gets its answer.
  std::chrono::milliseconds exit_delay{1500};
};

// lock_ guards state_, config_, router_, subscriber_id_, attached_ and
// handle_. Requests arrive on several ORB threads: each takes what it needs
// under the lock and calls out (router, adapter) without it, so a slow peer
// never holds the state.
class DSM_i : public POA_Nim::DSM {
 public:
  // A null server makes the exit stop nothing (tests).
  explicit DSM_i(server::CorbaServer* server, LocalClock clock = SystemLocalTime, DsmTimings timings = {});
  ~DSM_i() override;
  DSM_i(const DSM_i&) = delete;
  DSM_i& operator=(const DSM_i&) = delete;

  Nim::StateReporter_ptr GetReporter() override;
  CORBA::Boolean AttachRouter(Nim::Router_ptr router) override;
  CORBA::Boolean Initialize(const Nim::DataStoreInfo& info) override;
  void DetachRouter(CORBA::Boolean queue_at_router) override;
  CORBA::Boolean Sync(const Nim::SeqStr& types, CORBA::Boolean full) override;
  CORBA::Boolean Run() override;
  CORBA::Boolean Pause() override;
  CORBA::Boolean Resume() override;
  CORBA::Boolean Exit() override;
  Nim::DSMState GetState();
  // The orderly part of the end, the same for Exit and for a termination
  // signal: changes are refused from now on, what the outboxes hold goes
  // out, and every subscriber gets its disconnect. Done once; a second
  // caller waits until the first is through.
  void BeginExit();

  // Ignores null; else replaces the handle held before.
  void SetAdapterHandle(std::shared_ptr<AdapterHandle> handle);

  // For the router callback.
  std::shared_ptr<const CIniConfig> Configuration();
  std::shared_ptr<AdapterHandle> Handle();
  // Replaces the router when one is held; false, storing nothing, when none.
  bool ChangeRouter(Nim::Router_ptr router);
  const LocalClock& Clock() const { return clock_; }
  // The reference the router receives at attach (not duplicated).
  Nim::DSMCallback_ptr Callback() const { return callback_ref_.in(); }

  // Waits for the exit thread, without stopping the server when it has not
  // done so yet.
  void StopExitThread() { exit_thread_.StopAndJoin(); }

  // The subscriber name given to the router.
  static constexpr const char* kSubscriberName = "Pastrel";

 private:
  void ExitThread();

  server::CorbaServer* const server_;
  const LocalClock clock_;
  const DsmTimings timings_;

  std::mutex lock_;
  Nim::SubscriberID subscriber_id_ = -1;
  // Whether a Router::Attach has succeeded: only then is there an id to
  // detach.
  bool attached_ = false;
  Nim::DSMState state_ = Nim::null;
  std::shared_ptr<const CIniConfig> config_;
  Nim::Router_var router_;
  std::shared_ptr<AdapterHandle> handle_;

  PortableServer::Servant_var<StateReporter_i> reporter_;
  Nim::StateReporter_var reporter_ref_;
  PortableServer::Servant_var<DSMCallback_i> callback_;
  Nim::DSMCallback_var callback_ref_;

  // Held by the one caller of BeginExit at a time.
  std::mutex exit_lock_;
  thread::WorkerThread exit_thread_;
};

}  // namespace nim::pastrel
