#pragma once
// The console's one CORBA session: its ORB, the POA "loopPoa" of its callback
// servant, the five manager references of the administration service
// (looked up in the naming service when first wanted) and the ORB thread
// that serves the callback.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "admin_interfaces.h"
#include "ports.h"
#include "settings.h"
#include "thread/worker_thread.h"

namespace nim::varnel {

class ServiceCB_i;

// The object bound under `name` in the ORB's naming service; nil on any
// failure. Never throws.
CORBA::Object_ptr ResolveFromNamingService(const std::string& name, CORBA::ORB_ptr orb);

// Remote calls a window stopped waiting for ("Stop Waiting"): each runs on
// to its own bound on a thread of its own. While any runs, the session's
// end neither waits for it nor destroys the ORB under it, and the process
// leaves without running the ORB's clean-up (LeaveProcess).
class AbandonedCalls {
 public:
  // Called by the window that stopped waiting, and by the call's thread
  // once the call returned (only for a call counted before).
  static void Begin();
  static void End();
  static int Count();
};

class COrbSession {
 public:
  // The longest Shutdown waits for the ORB loop to end before leaving it.
  static constexpr std::chrono::milliseconds kLoopEndBound{3000};

  // The process's session, with Qt boxes and real pauses once the program
  // has installed them (SetPorts), silent before.
  static COrbSession& Instance();

  COrbSession(UserPrompt* prompt, Clock* clock);
  ~COrbSession();
  COrbSession(const COrbSession&) = delete;
  COrbSession& operator=(const COrbSession&) = delete;

  void SetPorts(UserPrompt* prompt, Clock* clock);
  void SetRetryPause(std::chrono::milliseconds pause) { retryPause_ = pause; }

  // Creates the ORB from the settings file and "loopPoa"; true when an ORB
  // was created (even if the POA step then failed).
  bool Init(const std::string& settingsPath);
  // Bounds each call the calling thread makes by the settings' CallTimeout.
  // Init does it for its own thread (the window's) and for every thread
  // without a bound of its own; a worker that calls the managers does it
  // when it starts. A call that runs out of time raises CORBA::TIMEOUT,
  // which the commands report like any other system exception.
  void BoundCallsOfThisThread() const;
  // Takes another bound in place of the settings' CallTimeout, as Init
  // applies it; a worker already bounded keeps its own until it starts again.
  void SetCallTimeout(unsigned long seconds);

  // Ends the ORB loop, drops the references and destroys the ORB; an ORB
  // whose loop did not end in time, or under which abandoned calls still
  // run, is left to the process's end instead of waiting for them.
  void Reset();
  // Ends the ORB loop if it runs, waiting at most loopEndBound for it: a
  // loop held by a call that does not return is left running and never
  // joined, so that Quit always ends.
  void Shutdown();
  void SetLoopEndBound(std::chrono::milliseconds bound) { loopEndBound_ = bound; }
  // True once Shutdown left an ORB loop that did not end in time.
  bool loopAbandoned() const { return loopAbandoned_.load(); }

  // References owned by the session (callers duplicate what they keep); nil
  // when they cannot be had.
  Nim::SecurityMgr_ptr GetSecurityMgr();
  Nim::DeviceMgr_ptr GetDeviceMgr();
  Nim::ConfigMgr_ptr GetConfigMgr();
  Nim::MapMgr_ptr GetMapMgr();
  Nim::GWScheduler_ptr GetSchedMgr();

  // 1: try again (TRANSIENT with `retry`); 0: reported to the operator.
  int HandleException(const CORBA::Exception& ex, bool retry);
  // 0, or -1 when a callback is registered already.
  int RegisterCallback(ServiceCB_i* servant);
  static int OrbThreadProc(COrbSession* session);

  // The callback reference handed to the service (nil before); anyone
  // holding it reaches the view as the service does.
  Nim::ServiceCB_ptr callback() const {
    std::lock_guard<std::mutex> hold(lock_);
    return callback_.in();
  }
  CORBA::ORB_ptr orb() const { return orb_.in(); }
  bool HasOrb() const { return !CORBA::is_nil(orb_); }
  bool running() const;
  unsigned long callTimeoutSeconds() const { return settings_.callTimeoutSeconds; }

 private:
  template <typename Manager>
  typename Manager::_ptr_type GetManager(typename Manager::_var_type& held, const char* name);
  void Report(const std::string& text);
  void BoundAllCalls();

  UserPrompt* prompt_;
  Clock* clock_;
  std::chrono::milliseconds retryPause_{3000};
  OrbSettings settings_;

  CORBA::ORB_var orb_;
  PortableServer::POA_var loopPoa_;
  Nim::SecurityMgr_var securityMgr_;
  Nim::DeviceMgr_var deviceMgr_;
  Nim::ConfigMgr_var configMgr_;
  Nim::MapMgr_var mapMgr_;
  Nim::GWScheduler_var schedMgr_;
  Nim::ServiceCB_var callback_;  // guarded by lock_

  // lock_ guards running_ and orbThread_, so registration and shutdown
  // exclude each other.
  mutable std::mutex lock_;
  bool running_ = false;
  bool registering_ = false;
  std::unique_ptr<nim::thread::WorkerThread> orbThread_;
  // Set by the ORB thread as its loop returns; shared with it, as a loop
  // left running may outlive the session.
  struct LoopEnd {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
  };
  std::shared_ptr<LoopEnd> loopEnd_;
  std::chrono::milliseconds loopEndBound_ = kLoopEndBound;
  std::atomic<bool> loopAbandoned_{false};
};

// Ends the program with `exitCode`: at once, without the process's own
// clean-up, while abandoned calls or an abandoned ORB loop still run (it
// would wait for them); otherwise by returning the code.
int LeaveProcess(int exitCode);

// The configuration manager of the process's session, not duplicated; nil
// when it cannot be had.
Nim::ConfigMgr_ptr GetConfigMgrPtr();
Nim::DeviceMgr_ptr GetDeviceMgrPtr();

}  // namespace nim::varnel
