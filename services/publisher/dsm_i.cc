/*
 * Keeps the DSM's state, configuration, router and adapter handle, and changes them as
 * administration calls arrive. Initialize stores a configuration and applies its settings;
 * AttachRouter then reads the subscriptions from it through the callback and registers them with
 * the router, so the configuration has to come first. Exit takes out and shuts down the adapter
 * handle, then leaves stopping the server to a delayed thread. One mutex covers the shared fields
 * and is released before calls to the router or adapter.
 */
#include "publisher/dsm_i.h"

#include <cstdlib>
#include <iostream>
#include <list>
#include <sstream>

#include "orb/call_timeout.h"
#include "publisher/dsm_callback_i.h"
#include "publisher/publisher_settings.h"
#include "server/corba_server.h"
#include "server/decimal.h"
#include "text/ascii_case.h"

namespace nim::pastrel {
namespace {

// Applies the keys of "_Root_" to the process's settings.
void ApplyRootSettings(const CIniConfig& config) {
  // A missing section or key leaves the setting as it was. A publishXML key that is present
  // decides either way: "true" in any letter case turns XML on, other text turns it off.
  const CIniSection* root = config.FindSection("_Root_");
  if (root == nullptr) return;
  std::string value;
  if (root->GetValue("queueLimit", value)) {
    const int32_t limit = server::ParseDecimal(value);
    if (limit < 0) {
      // A negative bound would let one unreachable subscriber fill the
      // memory: the setting keeps its value.
      std::cerr << "queueLimit " << limit << " refused: a negative bound is not allowed; keeping "
                << Settings().QueueLimit() << "." << std::endl;
    } else {
      Settings().SetQueueLimit(limit);
    }
  }
  if (root->GetValue("publishXML", value)) Settings().SetPublishXML(text::IEquals(value, "true"));
}

}  // namespace

Nim::DSMState StateReporter_i::GetState() { return dsm_ != nullptr ? dsm_->GetState() : Nim::null; }

DSM_i::DSM_i(server::CorbaServer* server, LocalClock clock, DsmTimings timings)
    : server_(server), clock_(std::move(clock)), timings_(timings) {
  try {
    reporter_ = new StateReporter_i(this);
    reporter_ref_ = reporter_->_this();
    callback_ = new DSMCallback_i(this);
    callback_ref_ = callback_->_this();
  } catch (const CORBA::SystemException& ex) {
    std::cerr << "CORBA System Exception DSM_i::DSM_i() " << server::CorbaServer::DescribeException(ex) << std::endl;
    std::exit(1);
  } catch (const CORBA::Exception& ex) {
    std::cerr << "CORBA Exception DSM_i::DSM_i() " << server::CorbaServer::DescribeException(ex) << std::endl;
    std::exit(1);
  } catch (...) {
    std::cerr << "Unknown exception DSM_i::DSM_i() " << std::endl;
    std::exit(1);
  }
}

DSM_i::~DSM_i() {
  // Joined first, because ExitThread still uses server_ and timings_ of this object.
  exit_thread_.StopAndJoin();
  // The children were activated in the default POA; while that POA still
  // exists they must not outlive the servant they point back to.
  for (PortableServer::ServantBase* child :
       {static_cast<PortableServer::ServantBase*>(reporter_.in()),
        static_cast<PortableServer::ServantBase*>(callback_.in())}) {
    if (child == nullptr) continue;
    try {
      PortableServer::POA_var poa = child->_default_POA();
      PortableServer::ObjectId_var id = poa->servant_to_id(child);
      poa->deactivate_object(id.in());
    } catch (...) {
      // The ORB is gone, and with it the activation.
    }
  }
}

Nim::StateReporter_ptr DSM_i::GetReporter() { return Nim::StateReporter::_duplicate(reporter_ref_.in()); }

CORBA::Boolean DSM_i::AttachRouter(Nim::Router_ptr router) {
  if (CORBA::is_nil(router)) return false;
  Nim::SubscriptionSeq_var subscriptions;
  try {
    // GetSubscription reads Configuration(), which takes lock_; the mutex is not recursive, so
    // this call must come before the lock is taken. If it fails, the attach goes on with an empty
    // list.
    subscriptions = callback_ref_->GetSubscription();
  } catch (const CORBA::Exception& ex) {
    std::cerr << "Could not read the subscriptions: " << server::CorbaServer::DescribeException(ex) << std::endl;
    subscriptions = new Nim::SubscriptionSeq;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Stored before Attach, so a ChangeRouter arriving during that call already finds a router to
    // replace. It stays stored if Attach fails.
    router_ = Nim::Router::_duplicate(router);
  }
  try {
    CORBA::Boolean queue_empty = false;
    Nim::SubscriberID id;
    {
      orb::ScopedCallTimeout bound(timings_.router_call_bound);
      id = router->Attach(callback_ref_.in(), subscriptions.in(), queue_empty, kSubscriberName);
    }
    std::lock_guard<std::mutex> hold(lock_);
    subscriber_id_ = id;
    attached_ = true;
    state_ = Nim::ready;
    return true;
  } catch (...) {
    std::lock_guard<std::mutex> hold(lock_);
    state_ = Nim::detached;
    return false;
  }
}

CORBA::Boolean DSM_i::Initialize(const Nim::DataStoreInfo& info) {
  std::lock_guard<std::mutex> hold(lock_);
  // The state falls back to detached even when an empty ConfigData is then refused; in that case
  // the earlier configuration stays in use.
  state_ = Nim::detached;
  if (info.ConfigData.length() == 0) return false;
  std::list<std::string> lines;
  for (CORBA::ULong i = 0; i < info.ConfigData.length(); ++i) lines.emplace_back(info.ConfigData[i].in());
  auto config = std::make_shared<const CIniConfig>(lines, "cfg");
  ApplyRootSettings(*config);
  config_ = std::move(config);
  return true;
}

void DSM_i::DetachRouter(CORBA::Boolean queue_at_router) {
  Nim::Router_var router;
  Nim::SubscriberID id;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Without a successful attach there is no subscription to end.
    if (CORBA::is_nil(router_) || !attached_) return;
    // The duplicate keeps the router reference valid for the call below, even if ChangeRouter
    // replaces router_ once the lock is released.
    router = Nim::Router::_duplicate(router_.in());
    id = subscriber_id_;
  }
  try {
    orb::ScopedCallTimeout bound(timings_.router_call_bound);
    router->Detach(id, queue_at_router);
    std::cerr << "DSM detached from Router as requested." << std::endl;
  } catch (...) {
    // The router is gone or refused: there is nothing left to detach from.
  }
}

CORBA::Boolean DSM_i::Sync(const Nim::SeqStr&, CORBA::Boolean) {
  throw Nim::DSMFailure("Operation not supported.");
}

CORBA::Boolean DSM_i::Run() {
  std::lock_guard<std::mutex> hold(lock_);
  state_ = Nim::running;
  return true;
}

CORBA::Boolean DSM_i::Pause() { return false; }

CORBA::Boolean DSM_i::Resume() { return Run(); }

CORBA::Boolean DSM_i::Exit() {
  std::cerr << "Pastrel exiting as requested." << std::endl;
  BeginExit();
  if (!exit_thread_.Start([this] { ExitThread(); })) {
    // A second Exit: the first one's thread is on its way.
  }
  return true;
}

void DSM_i::BeginExit() {
  std::lock_guard<std::mutex> once(exit_lock_);
  std::shared_ptr<AdapterHandle> handle;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Taking the handle out makes Handle() return null, so new updates are refused before the
    // shutdown starts. lock_ is free again while Shutdown runs, but exit_lock_ is not: a second
    // caller waits there, then finds no handle and returns.
    handle.swap(handle_);
  }
  // Updates that took the handle before keep it until they are done.
  if (handle) handle->Shutdown();
}

void DSM_i::ExitThread() {
  if (server_ == nullptr) return;
  // With the default of 1500 ms, a StopAndJoin after 400 ms ends the sleep, and the server is not
  // shut down from here.
  if (!exit_thread_.SleepUnlessStopping(timings_.exit_delay)) return;
  server_->Shutdown();
}

Nim::DSMState DSM_i::GetState() {
  std::lock_guard<std::mutex> hold(lock_);
  std::ostringstream line;
  line << ">> Pastrel reporting its state as: " << static_cast<int>(state_) << "\n";
  std::cerr << line.str() << std::flush;
  return state_;
}

void DSM_i::SetAdapterHandle(std::shared_ptr<AdapterHandle> handle) {
  // Belongs before BeginExit: a handle set afterwards would be offered new changes again.
  if (!handle) return;
  std::lock_guard<std::mutex> hold(lock_);
  handle_ = std::move(handle);
}

std::shared_ptr<const CIniConfig> DSM_i::Configuration() {
  std::lock_guard<std::mutex> hold(lock_);
  return config_;
}

std::shared_ptr<AdapterHandle> DSM_i::Handle() {
  std::lock_guard<std::mutex> hold(lock_);
  return handle_;
}

bool DSM_i::ChangeRouter(Nim::Router_ptr router) {
  // subscriber_id_ and attached_ stay as they are, so a later DetachRouter sends the id of the
  // earlier attach to the new router.
  std::lock_guard<std::mutex> hold(lock_);
  if (CORBA::is_nil(router_)) return false;
  router_ = Nim::Router::_duplicate(router);
  return true;
}

}  // namespace nim::pastrel
