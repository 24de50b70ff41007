#include "halvik.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>
#include <xrz_adapter.hh>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "halvik_waits.h"
#include "publisher/registration_refusal.h"
#include "orb/orb_args.h"
#include "thread/worker_thread.h"

namespace nim::halvik {
namespace {

void Write(const std::string& text) { std::cerr << text << std::endl; }

std::string CompletionText(CORBA::CompletionStatus status) {
  switch (status) {
    case CORBA::COMPLETED_YES: return "COMPLETED_YES";
    case CORBA::COMPLETED_NO: return "COMPLETED_NO";
    default: return "COMPLETED_MAYBE";
  }
}

// The exception as the ORB's stream output writes it: its name, and for a
// system exception its minor code and completion status.
std::string Describe(const CORBA::Exception& ex) {
  std::ostringstream text;
  text << "CORBA::" << ex._name();
  if (const CORBA::SystemException* system = CORBA::SystemException::_downcast(&ex)) {
    text << "(0x" << std::hex << system->minor() << std::dec << ", " << CompletionText(system->completed()) << ")";
  }
  return text.str();
}

class AdapterCB_i : public POA_xrz::AdapterCB {
 public:
  void Update(const XRZData& data) override;
  void disconnect() override;
};

// The library's one connection. lock guards orb, orb_destroyed, servant,
// callback_ref, adapter and registration_id. The callbacks are atomic so
// that the ORB's worker threads read them without the lock, and
// callback_lock lets one of them run at a time.
struct Library {
  std::mutex lock;
  CORBA::ORB_var orb;
  bool orb_destroyed = false;
  PortableServer::Servant_var<AdapterCB_i> servant;
  xrz::AdapterCB_var callback_ref;
  xrz::XRZAdapter_var adapter;
  CORBA::Long registration_id = -1;

  std::atomic<XRZNotifyCallback> notify{nullptr};
  std::atomic<XRZDisconnectCallback> on_disconnect{nullptr};
  std::mutex callback_lock;
  std::atomic<bool> disconnect_requested{false};

  // Declared last: stopped and joined first by the destructor's own steps.
  thread::WorkerGroup orb_threads;

  ~Library();
  void OrbRunThread(CORBA::ORB_ptr orb);
  // Destroys the ORB unless that happened already; false when it had.
  bool DestroyOrb();
};

Library& Lib() {
  // Made at the first use, so destroyed before the ORB library's own
  // statics at exit and at unload.
  static Library library;
  return library;
}

Library::~Library() {
  CORBA::ORB_var running;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!orb_destroyed && !CORBA::is_nil(orb)) running = CORBA::ORB::_duplicate(orb.in());
    // Released while the ORB still runs as usual: a reference to the
    // library's own servant released while a shutdown tears its object
    // down fails the ORB's own assertion and aborts the process at exit.
    adapter = xrz::XRZAdapter::_nil();
    callback_ref = xrz::AdapterCB::_nil();
  }
  if (!CORBA::is_nil(running)) {
    try {
      running->shutdown(false);
    } catch (...) {
      // Already shut down.
    }
  }
  orb_threads.StopAndJoin();
  DestroyOrb();
  std::lock_guard<std::mutex> hold(lock);
  servant = nullptr;
  orb = CORBA::ORB::_nil();
}

bool Library::DestroyOrb() {
  CORBA::ORB_var target;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (orb_destroyed || CORBA::is_nil(orb)) return false;
    orb_destroyed = true;
    target = CORBA::ORB::_duplicate(orb.in());
  }
  try {
    target->destroy();
  } catch (const CORBA::Exception& ex) {
    Write("ORB destroy failed: " + Describe(ex));
  }
  return true;
}

void Library::OrbRunThread(CORBA::ORB_ptr orb_to_run) {
  CORBA::ORB_var held = orb_to_run;
  Write("ORB run loop starting...");
  try {
    held->run();
  } catch (const CORBA::Exception& ex) {
    Write("ORB run loop failed: " + Describe(ex));
  }
  Write("ORB run loop shutting down...");
  // The ORB refuses to be destroyed inside the disconnect upcall: the
  // thread whose run loop the upcall ended does it, then tells the
  // application.
  if (disconnect_requested.exchange(false)) {
    if (DestroyOrb()) {
      XRZDisconnectCallback callback = on_disconnect.load();
      if (callback != nullptr) {
        std::lock_guard<std::mutex> one_at_a_time(callback_lock);
        callback();
      }
    }
  }
}

void AdapterCB_i::Update(const XRZData& data) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> one_at_a_time(lib.callback_lock);
  XRZNotifyCallback callback = lib.notify.load();
  if (callback == nullptr) return;
  auto change = std::make_unique<std::list<std::string>>();
  for (CORBA::ULong i = 0; i < data.length(); ++i) change->emplace_back(data[i].in());
  callback(change.get());
}

void AdapterCB_i::disconnect() {
  Library& lib = Lib();
  if (lib.on_disconnect.load() == nullptr) return;
  CORBA::ORB_var orb;
  {
    std::lock_guard<std::mutex> hold(lib.lock);
    if (lib.orb_destroyed || CORBA::is_nil(lib.orb)) return;
    orb = CORBA::ORB::_duplicate(lib.orb.in());
  }
  lib.disconnect_requested = true;
  orb->shutdown(false);
}

std::string DecimalAddressSetting() {
  const char* value = std::getenv("ZQMDECIMALADDR");
  if (value == nullptr || *value == '\0') return "1";
  return value;
}

std::string NamingPort() {
  const char* value = std::getenv("NIMBREL_NAMING_PORT");
  if (value == nullptr || *value == '\0') return kNamingPort;
  return value;
}

void Wait(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// Retires the callback object of an earlier connect: it is deactivated, so
// later requests to it get OBJECT_NOT_EXIST, and the servant is freed once
// the ORB has finished the requests under way.
void RetireServant(Library& lib) {
  PortableServer::Servant_var<AdapterCB_i> old;
  {
    std::lock_guard<std::mutex> hold(lib.lock);
    old = lib.servant;
    lib.servant = nullptr;
    lib.callback_ref = xrz::AdapterCB::_nil();
  }
  if (old.in() == nullptr) return;
  try {
    PortableServer::POA_var poa = old->_default_POA();
    PortableServer::ObjectId_var id = poa->servant_to_id(old.in());
    poa->deactivate_object(id.in());
  } catch (const CORBA::Exception&) {
    // The ORB it was active in is gone, and the activation with it.
  }
}

// Narrows the naming service's reference after the wait; nil or a raised
// system exception fail it.
CosNaming::NamingContext_ptr NarrowNamingService(CORBA::ORB_ptr orb) {
  CORBA::Object_var obj = orb->resolve_initial_references("NameService");
  Wait(kNamingWait);
  return CosNaming::NamingContext::_narrow(obj.in());
}

bool Connect(const std::string& host, const std::list<std::string>& types, const std::string& name) {
  Library& lib = Lib();
  const std::string decimal = DecimalAddressSetting();
  const std::string naming = "NameService=iioploc://" + host + ":" + NamingPort() + "/NameService";
  Write("NS: attempting to contact NS with: " + naming);
  // One dispatch thread per connection: the publishing DSM's changes reach
  // the application in the order they were sent, however long each
  // callback takes.
  const std::vector<std::string> args{"dummy", "-ORBInitRef", naming, "-ORBStdProfileComponents", "0",
                                      "-ORBDottedDecimalAddresses", decimal, "-ORBmaxServerThreadPerConnection",
                                      "1"};
  std::string listing = "initializing ORB with: \n";
  for (const std::string& arg : args) listing += arg + "\n";
  std::cerr << listing << std::flush;

  try {
    CORBA::ORB_var orb;
    try {
      orb::OrbArgs prepared(args);
      orb = CORBA::ORB_init(prepared.argc(), prepared.argv(), "");
    } catch (const CORBA::SystemException& ex) {
      Write("ORB init failed! " + Describe(ex));
      throw;
    }
    if (CORBA::is_nil(orb)) return false;
    {
      std::lock_guard<std::mutex> hold(lib.lock);
      lib.orb = CORBA::ORB::_duplicate(orb.in());
      lib.orb_destroyed = false;
    }

    RetireServant(lib);
    PortableServer::Servant_var<AdapterCB_i> servant = new AdapterCB_i;
    xrz::AdapterCB_var callback_ref = servant->_this();
    {
      std::lock_guard<std::mutex> hold(lib.lock);
      lib.servant = servant;
      lib.callback_ref = xrz::AdapterCB::_duplicate(callback_ref.in());
    }

    CosNaming::NamingContext_var context;
    try {
      context = NarrowNamingService(orb.in());
    } catch (const CORBA::SystemException& ex) {
      Write(Describe(ex) + "\nnarrowing timeout, retrying");
      Wait(kNamingRetryWait);
      try {
        context = NarrowNamingService(orb.in());
      } catch (const CORBA::SystemException&) {
        Write("failed to connect to the NS");
        return false;
      }
    }
    if (CORBA::is_nil(context)) {
      Write("failed to connect to the NS");
      return false;
    }
    Write("Resolved NS properly.");

    CORBA::Object_var root_obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(root_obj.in());
    Write("Resolved RootPOA properly.");
    PortableServer::POAManager_var manager = root->the_POAManager();
    manager->activate();
    Write("POA Activated properly.");

    CosNaming::Name adapter_name;
    adapter_name.length(1);
    adapter_name[0].id = "XRZAdapter";
    adapter_name[0].kind = "";

    CORBA::Object_var resolved;
    xrz::XRZAdapter_var narrowed;
    try {
      resolved = context->resolve(adapter_name);
      Wait(kAdapterWait);
      Write("name resolved, attempting to narrow");
      narrowed = xrz::XRZAdapter::_narrow(resolved.in());
    } catch (const CORBA::SystemException& ex) {
      Write(std::string(ex._rep_id()) + "\nexperiencing a CORBA narrowing timing issue...retrying");
      for (int failed = 0;;) {
        try {
          Wait(kAdapterWait);
          CORBA::Object_var again = context->resolve(adapter_name);
          resolved = again._retn();
          Wait(kAdapterWait);
          narrowed = xrz::XRZAdapter::_narrow(resolved.in());
          break;
        } catch (const CORBA::SystemException&) {
          if (++failed == kAdapterRetries) return false;
          Write("narrowing timing issue persists...retrying");
        }
      }
    }
    Write("Resolved XRZAdapter properly.");
    {
      std::lock_guard<std::mutex> hold(lib.lock);
      lib.adapter = xrz::XRZAdapter::_duplicate(narrowed.in());
    }

    XRZData data;
    data.length(static_cast<CORBA::ULong>(types.size()));
    CORBA::ULong index = 0;
    for (const std::string& type : types) data[index++] = type.c_str();

    if (CORBA::is_nil(narrowed) || CORBA::is_nil(callback_ref)) {
      Write("Failed to connect.");
      return false;
    }
    CORBA::Long id = 0;
    try {
      try {
        id = narrowed->RegisterCallback(callback_ref.in(), data, name.c_str());
      } catch (const CORBA::COMM_FAILURE&) {
        // A connection of this process to a Pastrel that has since been
        // started again: the ORB finds it closed only now. Once more on a
        // new one; a registration that did arrive is replaced by its name.
        Write("the connection to the adapter was lost, registering again");
        id = narrowed->RegisterCallback(callback_ref.in(), data, name.c_str());
      } catch (const CORBA::TRANSIENT&) {
        Write("the connection to the adapter was lost, registering again");
        id = narrowed->RegisterCallback(callback_ref.in(), data, name.c_str());
      }
    } catch (const CORBA::SystemException& ex) {
      const char* reason = pastrel::RefusalReason(ex.minor());
      if (reason == nullptr) throw;
      Write(std::string("Registration refused by Pastrel: ") + reason + " (" + Describe(ex) + ").");
      return false;
    }
    {
      std::lock_guard<std::mutex> hold(lib.lock);
      lib.registration_id = id;
    }
    Write("Registered callback properly.");
    CORBA::ORB_ptr for_thread = CORBA::ORB::_duplicate(orb.in());
    if (!lib.orb_threads.Start([&lib, for_thread] { lib.OrbRunThread(for_thread); })) {
      CORBA::release(for_thread);
      Write("Failed to start the ORB thread.");
      return false;
    }
    return true;
  } catch (const CORBA::SystemException& ex) {
    std::cerr << "CORBA Error: " << Describe(ex) << "\n\n" << std::flush;
  } catch (...) {
    Write("Unknown Error: ???");
  }
  return false;
}

void Disconnect(bool flag) {
  Library& lib = Lib();
  xrz::XRZAdapter_var adapter;
  CORBA::Long id;
  bool orb_gone;
  {
    std::lock_guard<std::mutex> hold(lib.lock);
    if (CORBA::is_nil(lib.adapter)) return;
    adapter = xrz::XRZAdapter::_duplicate(lib.adapter.in());
    id = lib.registration_id;
    orb_gone = lib.orb_destroyed;
  }
  // After a disconnect ended the ORB there is nobody to call.
  if (!orb_gone) adapter->ReleaseCallback(id, flag);
  std::lock_guard<std::mutex> hold(lib.lock);
  lib.adapter = xrz::XRZAdapter::_nil();
}

}  // namespace
}  // namespace nim::halvik

extern "C" {

bool XRZ_Connect(std::string host, std::list<std::string>& types, std::string& name) {
  return nim::halvik::Connect(host, types, name);
}

void XRZ_Disconnect(bool flag) { nim::halvik::Disconnect(flag); }

XRZNotifyCallback XRZ_SetNotifyCB(XRZNotifyCallback callback) {
  if (callback != nullptr) nim::halvik::Lib().notify = callback;
  return callback;
}

XRZDisconnectCallback XRZ_DisconnectCB(XRZDisconnectCallback callback) {
  if (callback != nullptr) nim::halvik::Lib().on_disconnect = callback;
  return callback;
}

}
