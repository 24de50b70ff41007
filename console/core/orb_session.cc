#include "orb_session.h"

#include <omniORB4/omniORB.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "exception_id.h"
#include "remote_call.h"
#include "orb/call_timeout.h"
#include "orb/naming.h"
#include "orb/orb_args.h"
#include "service_cb.h"

namespace nim::varnel {
namespace {

// The connect time-out the ORB arguments set for every program.
constexpr unsigned long kConnectBoundMs = 10000;

std::atomic<int> g_abandonedCalls{0};

}  // namespace

void AbandonedCalls::Begin() { g_abandonedCalls.fetch_add(1); }
void AbandonedCalls::End() { g_abandonedCalls.fetch_sub(1); }
int AbandonedCalls::Count() { return g_abandonedCalls.load(); }

int LeaveProcess(int exitCode) {
  if (AbandonedCalls::Count() == 0 && !COrbSession::Instance().loopAbandoned()) return exitCode;
  // A thread still in a remote call would hold the ORB's clean-up at exit
  // until the call's bound: what must reach a file is flushed, and the
  // process ends here.
  std::fflush(nullptr);
  std::quick_exit(exitCode);
}

CORBA::Object_ptr ResolveFromNamingService(const std::string& name, CORBA::ORB_ptr orb) {
  try {
    return nim::orb::ResolveName(orb, name);
  } catch (...) {
    return CORBA::Object::_nil();
  }
}

COrbSession& COrbSession::Instance() {
  static SilentPrompt silent;
  static SleepingClock sleeper;
  static COrbSession session(&silent, &sleeper);
  return session;
}

COrbSession::COrbSession(UserPrompt* prompt, Clock* clock) : prompt_(prompt), clock_(clock) {}

COrbSession::~COrbSession() {
  try {
    Reset();
  } catch (...) {
    // The process is ending; an ORB that cannot be destroyed goes with it.
  }
}

void COrbSession::SetPorts(UserPrompt* prompt, Clock* clock) {
  prompt_ = prompt;
  clock_ = clock;
}

bool COrbSession::running() const {
  std::lock_guard<std::mutex> hold(lock_);
  return running_;
}

void COrbSession::Report(const std::string& text) {
  prompt_->Show(text, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
}

bool COrbSession::Init(const std::string& settingsPath) {
  settings_ = ReadOrbSettings(settingsPath);
  std::vector<std::string> arguments = OrbInitArguments(settings_);
  // The service's callbacks on one connection are handed on one at a time,
  // in the order they came: a long text never lets a later one pass it.
  arguments.insert(arguments.end(), {"-ORBmaxServerThreadPerConnection", "1"});
  nim::orb::OrbArgs args(arguments);
  try {
    CORBA::ORB_var created = CORBA::ORB_init(args.argc(), args.argv(), "");
    orb_ = created._retn();
    BoundAllCalls();
    CORBA::Object_var rootObj = orb_->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(rootObj);
    PortableServer::POAManager_var manager = root->the_POAManager();
    CORBA::PolicyList policies;
    policies.length(1);
    policies[0] = root->create_thread_policy(PortableServer::ORB_CTRL_MODEL);
    try {
      loopPoa_ = root->create_POA("loopPoa", manager, policies);
    } catch (const PortableServer::POA::AdapterAlreadyExists&) {
      // An ORB that outlived an earlier session still holds its POA.
      loopPoa_ = root->find_POA("loopPoa", false);
    }
    policies[0]->destroy();
    manager->activate();
  } catch (const CORBA::Exception& ex) {
    HandleException(ex, false);
  }
  return HasOrb();
}

void COrbSession::BoundAllCalls() {
  // Every thread that has no bound of its own (a worker the console starts,
  // a thread of a library) gets the session's; the calling thread, the
  // window's, gets it as its own too, so that a command's inner bound
  // returns to it.
  // A bound past what the ORB holds is its longest, never a wrapped short one.
  const CORBA::ULong millis = nim::orb::SaturatedSecondsToMillis(settings_.callTimeoutSeconds);
  omniORB::setClientCallTimeout(millis);
  // A call that opens a connection is bounded by the connect time-out in
  // place of the call's; it never waits longer than a call may.
  if (millis > 0) omniORB::setClientConnectTimeout(std::min<CORBA::ULong>(millis, kConnectBoundMs));
  BoundCallsOfThisThread();
}

void COrbSession::SetCallTimeout(unsigned long seconds) {
  settings_.callTimeoutSeconds = seconds;
  if (HasOrb()) BoundAllCalls();
}

void COrbSession::BoundCallsOfThisThread() const {
  nim::orb::SetCallTimeout(orb_.in(), settings_.callTimeoutSeconds);
}

void COrbSession::Shutdown() {
  std::unique_ptr<nim::thread::WorkerThread> thread;
  std::shared_ptr<LoopEnd> loopEnd;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (running_ && HasOrb()) {
      // Asks for the end without waiting for it: the ORB may wait for
      // calls in progress, an abandoned one among them.
      orb_->shutdown(false);
      running_ = false;
    }
    if (!running_) {
      thread = std::move(orbThread_);
      loopEnd = loopEnd_;
    }
  }
  if (!thread) return;
  bool ended = true;
  if (loopEnd) {
    std::unique_lock<std::mutex> hold(loopEnd->lock);
    ended = loopEnd->ended.wait_for(hold, loopEndBound_, [&] { return loopEnd->done; });
  }
  if (ended) {
    // The loop has returned: the join waits on nothing. Outside the lock.
    thread.reset();
    return;
  }
  // The loop is held by a call that does not return in time: it is left
  // running, never joined, and the ORB is not destroyed under it.
  loopAbandoned_ = true;
  (void)thread.release();
}

void COrbSession::Reset() {
  Shutdown();
  deviceMgr_ = Nim::DeviceMgr::_nil();
  configMgr_ = Nim::ConfigMgr::_nil();
  mapMgr_ = Nim::MapMgr::_nil();
  schedMgr_ = Nim::GWScheduler::_nil();
  securityMgr_ = Nim::SecurityMgr::_nil();
  {
    std::lock_guard<std::mutex> hold(lock_);
    callback_ = Nim::ServiceCB::_nil();
  }
  if (HasOrb() && (loopAbandoned_ || AbandonedCalls::Count() > 0)) {
    // Destroying would wait for the calls still running; the process's end
    // takes the ORB with it.
    (void)orb_._retn();
    return;
  }
  if (HasOrb()) {
    try {
      orb_->destroy();
    } catch (const CORBA::Exception& ex) {
      HandleException(ex, false);
    }
    orb_ = CORBA::ORB::_nil();
  }
}

template <typename Manager>
typename Manager::_ptr_type COrbSession::GetManager(typename Manager::_var_type& held, const char* name) {
  if (!CORBA::is_nil(held) || !HasOrb()) return held.in();
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      // The look-up and the narrow (which may ask the manager itself) go
      // through RemoteCall: a service that does not answer holds no window.
      const CORBA::ORB_var orb = CORBA::ORB::_duplicate(orb_);
      const unsigned long seconds = settings_.callTimeoutSeconds;
      const std::string named = name;
      held = RemoteCall<typename Manager::_var_type>("the " + named, [orb, seconds, named] {
        nim::orb::ScopedCallTimeout bound(orb.in(), seconds);
        CORBA::Object_var obj = ResolveFromNamingService(named, orb.in());
        typename Manager::_var_type narrowed;
        if (!CORBA::is_nil(obj)) narrowed = Manager::_narrow(obj);
        return narrowed;
      });
      return held.in();
    } catch (const CORBA::Exception& ex) {
      if (HandleException(ex, true) == 1 && attempt == 0) {
        clock_->Pause(retryPause_);
        continue;
      }
      return held.in();
    }
  }
  return held.in();
}

Nim::SecurityMgr_ptr COrbSession::GetSecurityMgr() { return GetManager<Nim::SecurityMgr>(securityMgr_, "SecurityMgr"); }
Nim::DeviceMgr_ptr COrbSession::GetDeviceMgr() { return GetManager<Nim::DeviceMgr>(deviceMgr_, "DeviceMgr"); }
Nim::ConfigMgr_ptr COrbSession::GetConfigMgr() { return GetManager<Nim::ConfigMgr>(configMgr_, "ConfigMgr"); }
Nim::MapMgr_ptr COrbSession::GetMapMgr() { return GetManager<Nim::MapMgr>(mapMgr_, "MapMgr"); }
Nim::GWScheduler_ptr COrbSession::GetSchedMgr() { return GetManager<Nim::GWScheduler>(schedMgr_, "SchedMgr"); }

int COrbSession::HandleException(const CORBA::Exception& ex, bool retry) {
  if (!CORBA::SystemException::_downcast(&ex)) {
    Report("CORBA::UserException");
    return 0;
  }
  if (retry && CORBA::TRANSIENT::_downcast(&ex)) return 1;
  Report("CORBA::SystemException: " + GetExceptionId(ex));
  return 0;
}

int COrbSession::RegisterCallback(ServiceCB_i* servant) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (running_ || registering_) {
      servant->_remove_ref();
      return -1;
    }
    registering_ = true;
  }
  // The service is told of the callback without the lock: the call goes
  // through RemoteCall, and a Quit while it waits shuts the session down.
  Nim::ServiceCB_var callback;
  bool registered = false;
  if (!CORBA::is_nil(loopPoa_)) {
    try {
      PortableServer::ObjectId_var oid = loopPoa_->activate_object(servant);
      // From here the POA keeps the servant alive.
      servant->_remove_ref();
      servant = nullptr;
      CORBA::Object_var obj = loopPoa_->id_to_reference(oid);
      callback = Nim::ServiceCB::_narrow(obj);
      Nim::DeviceMgr_ptr deviceMgr = GetDeviceMgr();
      if (!CORBA::is_nil(deviceMgr)) {
        const Nim::DeviceMgr_var device = Nim::DeviceMgr::_duplicate(deviceMgr);
        const Nim::ServiceCB_var handed = Nim::ServiceCB::_duplicate(callback);
        const CORBA::ORB_var orb = CORBA::ORB::_duplicate(orb_);
        const unsigned long seconds = settings_.callTimeoutSeconds;
        RunRemoteCall("the service", [device, handed, orb, seconds] {
          nim::orb::ScopedCallTimeout bound(orb.in(), seconds);
          device->SetServiceCB(handed.in());
        });
        registered = true;
      }
    } catch (const CORBA::Exception& ex) {
      HandleException(ex, false);
    }
  }
  if (servant) servant->_remove_ref();
  std::lock_guard<std::mutex> hold(lock_);
  registering_ = false;
  if (registered) {
    callback_ = Nim::ServiceCB::_duplicate(callback);
    running_ = true;
    orbThread_ = std::make_unique<nim::thread::WorkerThread>();
    loopEnd_ = std::make_shared<LoopEnd>();
    orbThread_->Start([this, loopEnd = loopEnd_] {
      OrbThreadProc(this);
      std::lock_guard<std::mutex> hold(loopEnd->lock);
      loopEnd->done = true;
      loopEnd->ended.notify_all();
    });
  }
  return 0;
}

int COrbSession::OrbThreadProc(COrbSession* session) {
  try {
    session->orb_->run();
  } catch (const CORBA::Exception&) {
    // The ORB was destroyed under the loop; the loop is over either way.
  }
  return 0;
}

Nim::ConfigMgr_ptr GetConfigMgrPtr() { return COrbSession::Instance().GetConfigMgr(); }
Nim::DeviceMgr_ptr GetDeviceMgrPtr() { return COrbSession::Instance().GetDeviceMgr(); }

void SleepingClock::Pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace nim::varnel
