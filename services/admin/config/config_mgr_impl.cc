/*
 * Runs the ConfigMgr servant's life and its message, mail and registration operations.
 * Construction activates a message listener, registers it with the monitor found through the
 * naming service, and starts a thread that repeats the registration at a fixed period. That thread
 * and the callers share the monitor reference and listener id under monitor_lock_; the message
 * list is shared with the listener under the list's own lock. The mail operations pass through to
 * the listener, and the DSM registrations go to a registrar.
 */
#include "admin/config/config_mgr_impl.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "admin/admin_messages.h"
#include "admin/devices/dsm_registration.h"
#include "admin/server/name_lookup.h"
#include "admin/server/vodud_server.h"
#include "orb/call_timeout.h"
#include "orb/naming.h"
#include "protocol/messenger.h"
#include "server/corba_server.h"

namespace nim::admin {
namespace {

constexpr const char* kListenerObjectId = "listener_obj";
constexpr const char* kMonitorName = "Monitor";

// A monitor that cannot be reached is tried again by the next renewal, not
// by the ORB's retries, which would hold the renewal until its bound.
CORBA::Boolean NoRetry(void*, CORBA::ULong, const CORBA::TRANSIENT&) { return false; }

}  // namespace

ConfigMgrSettings ConfigMgrSettingsFromEnvironment() {
  ConfigMgrSettings settings;
  if (const char* text = std::getenv("NIMBREL_LISTENER_RENEWAL_MS"); text != nullptr) {
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    // Takes the value only if the whole text is a positive number: "1500" gives 1500 ms, while
    // "15s", "0" and an empty text leave the default. Renewal can thus be switched off through the
    // settings passed to the other constructor, but not through the environment.
    if (end != text && *end == '\0' && ms > 0) settings.renewal_period = std::chrono::milliseconds(ms);
  }
  return settings;
}

ConfigMgr_impl::ConfigMgr_impl(VODudServer& server)
    : settings_(ConfigMgrSettingsFromEnvironment()),
      orb_(CORBA::ORB::_duplicate(server.orb())),
      naming_(CosNaming::NamingContext::_duplicate(server.naming_context())),
      listener_poa_(PortableServer::POA::_duplicate(server.listener_poa())),
      shared_(settings_.connect) {
  Construct();
}

// Members are initialised in the order the class declares them, so settings_ must stay declared
// before shared_, which reads settings_.connect. The references are duplicated because the members
// release their own when they go.
ConfigMgr_impl::ConfigMgr_impl(CORBA::ORB_ptr orb, CosNaming::NamingContext_ptr naming,
                               PortableServer::POA_ptr listenerPoa, ConfigMgrSettings settings)
    : settings_(std::move(settings)),
      orb_(CORBA::ORB::_duplicate(orb)),
      naming_(CosNaming::NamingContext::_duplicate(naming)),
      listener_poa_(PortableServer::POA::_duplicate(listenerPoa)),
      shared_(settings_.connect) {
  Construct();
}

void ConfigMgr_impl::Construct() {
  RegisterAdminTexts();
  ListenerOptions listenerOptions;
  listenerOptions.connect = settings_.connect;
  listener_ = new GWMsgListener_impl(messages_, std::move(listenerOptions));
  try {
    RegisterFirst();
  } catch (const CORBA::SystemException& ex) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, 24000, nim::server::CorbaServer::ExceptionToString(ex).c_str());
  } catch (...) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, 24001);
  }
  // A missing monitor does not prevent renewal, since the thread can find it later. Without a
  // listener reference, because there was no POA or activation failed, there is nothing to
  // register and no thread starts.
  if (!CORBA::is_nil(listener_ref_) && settings_.renewal_period.count() > 0) {
    renewal_.Start([this] {
      while (renewal_.SleepUnlessStopping(settings_.renewal_period)) RegisterAgain();
    });
  }
}

// Registers once, during construction. A monitor that is not found ends it quietly, while
// exceptions from activation or from the registration call go up to Construct, which logs them and
// carries on.
void ConfigMgr_impl::RegisterFirst() {
  if (CORBA::is_nil(listener_poa_)) return;
  PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(kListenerObjectId);
  listener_poa_->activate_object_with_id(oid.in(), listener_.in());
  // Set right after activation, so the destructor deactivates the listener even if a later step
  // here throws.
  listener_active_ = true;
  CORBA::Object_var ref = listener_poa_->id_to_reference(oid.in());
  listener_ref_ = vizideru::listener::_narrow(ref.in());

  // A monitor that hangs must not hold up the start for ever.
  nim::orb::ScopedCallTimeout bound(settings_.monitor_call_bound);
  CORBA::Object_var found = ResolveNameOrReport(orb_.in(), naming_, kMonitorName);
  if (CORBA::is_nil(found)) return;
  vizideru::monitor_var monitor;
  try {
    monitor = vizideru::monitor::_narrow(found.in());
  } catch (...) {
    // Narrowing may need a call to the monitor, so it gets a second try after a pause; if that
    // fails too, the renewal thread takes over.
    std::this_thread::sleep_for(settings_.narrow_retry_pause);
    try {
      monitor = vizideru::monitor::_narrow(found.in());
    } catch (...) {
      monitor = vizideru::monitor::_nil();
    }
  }
  if (CORBA::is_nil(monitor)) return;
  const CORBA::Short id = monitor->RegisterListener(listener_ref_.in(), 0);
  StoreRegistration(monitor.in(), id);
}

ConfigMgr_impl::~ConfigMgr_impl() {
  // Must come first: the thread uses this object's members, and a registration in progress is
  // waited for.
  StopRenewal();
  // A listener still active would outlive its owner's list otherwise; after
  // the ORB's destruction it is inactive already and the call fails.
  if (listener_active_) {
    try {
      PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(kListenerObjectId);
      listener_poa_->deactivate_object(oid.in());
    } catch (...) {
    }
  }
}

void ConfigMgr_impl::StopRenewal() { renewal_.StopAndJoin(); }

CORBA::Long ConfigMgr_impl::listener_id() {
  std::lock_guard<std::mutex> lock(monitor_lock_);
  return listener_id_;
}

// Stores the reference and the id under one lock, so that they belong to the same registration.
// The reference is duplicated because the caller releases its own.
void ConfigMgr_impl::StoreRegistration(vizideru::monitor_ptr monitor, CORBA::Short id) {
  std::lock_guard<std::mutex> lock(monitor_lock_);
  monitor_ = vizideru::monitor::_duplicate(monitor);
  listener_id_ = id;
}

// Runs on the renewal thread. The name is resolved afresh each time, so a monitor that came back
// under a new reference is found. No exception may leave, as it would end the process.
void ConfigMgr_impl::RegisterAgain() {
  try {
    // A call may not outlast the period: with a bound of 10 s and a period of 3 s, it is given up
    // after 3 s.
    nim::orb::ScopedCallTimeout bound(std::min(settings_.monitor_call_bound, settings_.renewal_period));
    CORBA::Object_var found = nim::orb::ResolveName(naming_.in(), kMonitorName);
    // Installed before narrowing, which may already call the monitor, and again on the narrowed
    // reference, because the handler belongs to a single reference.
    omniORB::installTransientExceptionHandler(found.in(), nullptr, NoRetry);
    vizideru::monitor_var monitor = vizideru::monitor::_narrow(found.in());
    if (!CORBA::is_nil(monitor)) omniORB::installTransientExceptionHandler(monitor.in(), nullptr, NoRetry);
    if (CORBA::is_nil(monitor)) return;
    const CORBA::Short id = monitor->RegisterListener(listener_ref_.in(), 0);
    StoreRegistration(monitor.in(), id);
    protocol::ConvertMessage(protocol::msg::MSG_TRACE, "Message listener registered with the monitor as %d.", id);
  } catch (const CORBA::Exception& ex) {
    // No monitor now: the next renewal tries again.
    protocol::ConvertMessage(protocol::msg::MSG_TRACE, "Message listener not registered: %s",
                             nim::server::CorbaServer::DescribeException(ex).c_str());
  } catch (...) {
  }
}

Nim::SeqStr* ConfigMgr_impl::GetGWMessages() {
  Nim::SeqStr_var out = new Nim::SeqStr;
  // Held over both the size and the copying, so the length set here still fits when the loop fills
  // the elements.
  std::lock_guard<std::mutex> lock(messages_->lock);
  out->length(static_cast<CORBA::ULong>(messages_->messages.size()));
  CORBA::ULong i = 0;
  for (const std::string& text : messages_->messages) out[i++] = text.c_str();
  return out._retn();
}

CORBA::Boolean ConfigMgr_impl::ClearGWMsgLog() { return listener_->ClearMessages(); }

Nim::MailTargetSeq* ConfigMgr_impl::ListMailTargets() {
  std::vector<Nim::MailTarget> targets;
  listener_->ListMailTargets(targets);
  Nim::MailTargetSeq_var out = new Nim::MailTargetSeq;
  out->length(static_cast<CORBA::ULong>(targets.size()));
  for (CORBA::ULong i = 0; i < out->length(); ++i) out[i] = targets[i];
  return out._retn();
}

void ConfigMgr_impl::SetMailTargets(const Nim::MailTargetSeq& mailTargets) { listener_->SaveMailTargets(mailTargets); }

// Takes the same path as SetMailTargets, with a sequence of one.
void ConfigMgr_impl::SaveMailTarget(const Nim::MailTarget& target) {
  Nim::MailTargetSeq one;
  one.length(1);
  one[0] = target;
  listener_->SaveMailTargets(one);
}

void ConfigMgr_impl::RemoveMailTarget(const Nim::MailTarget& target) { listener_->RemoveMailTarget(target); }

// Registration and removal go through the activator; the registrar logs
// every refusal and failure.
CORBA::Boolean ConfigMgr_impl::RegisterDSM(const Nim::DSInfo& definition) {
  // Only the name is used; the rest of the definition has no influence on the registration.
  return DsmRegistrar(orb_.in(), InstalledPlaces()).Register(definition.dsmName.in());
}

CORBA::Boolean ConfigMgr_impl::UnRegisterDSM(const Nim::DSInfo& definition) {
  return DsmRegistrar(orb_.in(), InstalledPlaces()).Unregister(definition.dsmName.in());
}

}  // namespace nim::admin
