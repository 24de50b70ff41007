/*
 * Ties a server process to an activator that hands out references on its behalf. Connect has to
 * succeed first; until then activator_ is nil and the other calls do nothing, so a server without
 * an activator takes the same path. Next come IndirectReference for the objects being bound and
 * AnnounceRunning, and at the end AnnounceEnding, then Release. The activator calls back through
 * ControlServant, to stop the server or to get the direct reference of an active object. Apart
 * from a refusal in AnnounceRunning, failures are logged and the server goes on.
 */
#include "server/activator_link.h"

#include "orb/call_timeout.h"
#include "process/started_program.h"
#include "server/corba_server.h"
#include "server/server_log.h"

namespace nim::server {
namespace {

// The activator answers at once; a hung one must not hold a server's start.
constexpr std::chrono::milliseconds kActivatorCallBound{5000};

// Called by the activator on an ORB thread. It holds the server by plain reference, so the server
// must outlive every request to it, but it shares ownership of the POA.
class ControlServant : public POA_NimActivator::ServerControl {
 public:
  ControlServant(CorbaServer& server, PortableServer::POA_ptr poa)
      : server_(server), poa_(PortableServer::POA::_duplicate(poa)) {}

  void shutdown() override { server_.Shutdown(); }

  CORBA::Object_ptr live_reference(const char* object_id) override {
    try {
      PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(object_id);
      // Gives a reference only for an id that is active now; an id without a servant raises
      // ObjectNotActive, which the caller sees as NotFound.
      return poa_->id_to_reference(oid.in());
    } catch (const PortableServer::POA::ObjectNotActive&) {
      throw NimActivator::NotFound(object_id);
    } catch (const PortableServer::POA::WrongPolicy&) {
      throw NimActivator::NotFound(object_id);
    }
  }

 private:
  CorbaServer& server_;
  PortableServer::POA_var poa_;
};

}  // namespace

ActivatorLink::ActivatorLink(CorbaServer& server) : server_(server) {}

ActivatorLink::~ActivatorLink() {
  // Gives up the reference held since creation. The POA counts its own while the servant is
  // active, so the object goes away when the last of the two is released.
  if (control_ != nullptr) control_->_remove_ref();
}

void ActivatorLink::Warn(const std::string& what, const CORBA::Exception& ex) {
  server_.Log(what + " (" + CorbaServer::DescribeException(ex) + "); binding direct references", kWarning);
}

bool ActivatorLink::Connect(CORBA::ORB_ptr orb, PortableServer::POA_ptr persistent_poa) {
  try {
    CORBA::Object_var obj = orb->resolve_initial_references("ImplRepoService");
    // Set before _narrow, which may itself make a remote call to check the type, and in force
    // until the end of the try block.
    orb::ScopedCallTimeout bound(kActivatorCallBound);
    NimActivator::Administration_var admin = NimActivator::Administration::_narrow(obj);
    if (CORBA::is_nil(admin)) {
      server_.Log("ImplRepoService is not an activator; binding direct references", kWarning);
      return false;
    }
    CORBA::Object_var root_obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(root_obj);
    // Held from its creation, so that a failure below does not lose it.
    if (control_ == nullptr) control_ = new ControlServant(server_, persistent_poa);
    // Activated in the root POA because that one assigns ids itself; the persistent POA takes ids
    // from the caller and would reject activate_object.
    PortableServer::ObjectId_var id = root->activate_object(control_);
    CORBA::Object_var control_obj = root->id_to_reference(id.in());
    // Locked only now, so that no lock is held during the remote calls above. activator_ is set
    // after the last step that can fail, which keeps the link inactive if Connect breaks off
    // early.
    std::lock_guard<std::mutex> lock(mutex_);
    control_ref_ = NimActivator::ServerControl::_narrow(control_obj);
    activator_ = admin._retn();
    poa_ = PortableServer::POA::_duplicate(persistent_poa);
    return true;
  } catch (const CORBA::ORB::InvalidName&) {
    server_.Log("-ORBUseIMR 1 without an ImplRepoService reference; binding direct references", kWarning);
  } catch (const CORBA::Exception& ex) {
    Warn("The activator cannot be reached", ex);
  }
  return false;
}

CORBA::Object_ptr ActivatorLink::IndirectReference(CORBA::Object_ptr obj) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CORBA::is_nil(activator_) || CORBA::is_nil(obj)) return CORBA::Object::_nil();
  PortableServer::ObjectId_var oid;
  try {
    oid = poa_->reference_to_id(obj);
  } catch (const CORBA::Exception&) {
    return CORBA::Object::_nil();  // not an object of the persistent POA
  }
  CORBA::String_var object_id = PortableServer::ObjectId_to_string(oid.in());
  const char* type_id = obj->_PR_getobj()->_mostDerivedRepoId();
  try {
    // mutex_ stays locked during the call, so a thread in AnnounceEnding waits until it returns;
    // the time bound keeps that wait short.
    orb::ScopedCallTimeout bound(kActivatorCallBound);
    return activator_->indirect_reference(server_.GetServerName().c_str(), object_id.in(),
                                          type_id != nullptr ? type_id : "");
  } catch (const NimActivator::NotFound&) {
    server_.Log("The activator has no registration \"" + server_.GetServerName() +
                    "\"; binding direct references",
                kWarning);
  } catch (const CORBA::Exception& ex) {
    Warn("The activator gave no indirect reference", ex);
  }
  // One failure is enough: the other objects are bound directly too.
  activator_ = NimActivator::Administration::_nil();
  return CORBA::Object::_nil();
}

bool ActivatorLink::AnnounceRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a link there is nobody to refuse the server, so it may serve. Of the failures below
  // only Refused returns false; the others leave announced_ false, and no ending is reported
  // later.
  if (CORBA::is_nil(activator_)) return true;
  try {
    orb::ScopedCallTimeout bound(kActivatorCallBound);
    activator_->server_running(server_.GetServerName().c_str(), process::CurrentProcessId(), control_ref_.in());
    announced_ = true;
  } catch (const NimActivator::Refused& e) {
    server_.Log("The activator refused the server: " + std::string(e.reason.in()) +
                    "; this process does not serve the name",
                kError);
    return false;
  } catch (const NimActivator::NotFound&) {
    server_.Log("The activator has no registration \"" + server_.GetServerName() + "\"", kWarning);
  } catch (const CORBA::Exception& ex) {
    server_.Log("The activator could not be told that the server runs (" + CorbaServer::DescribeException(ex) +
                    ")",
                kWarning);
  }
  return true;
}

void ActivatorLink::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  activator_ = NimActivator::Administration::_nil();
  control_ref_ = NimActivator::ServerControl::_nil();
  poa_ = PortableServer::POA::_nil();
  announced_ = false;
}

void ActivatorLink::AnnounceEnding() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!announced_ || CORBA::is_nil(activator_)) return;
  // Cleared before the call, so that a failed attempt is not repeated when Shutdown and DestroyOrb
  // both come through here.
  announced_ = false;
  try {
    orb::ScopedCallTimeout bound(kActivatorCallBound);
    activator_->server_ending(server_.GetServerName().c_str(), process::CurrentProcessId());
  } catch (const CORBA::Exception& ex) {
    server_.Log("The activator could not be told that the server ends (" + CorbaServer::DescribeException(ex) +
                    ")",
                kWarning);
  }
}

}  // namespace nim::server
