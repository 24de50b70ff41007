#include "publisher/pastrel_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "files/file_descriptor.h"
#include "publisher/caller_address.h"
#include "publisher/registration_ids.h"

namespace nim::pastrel {

PastrelServer::PastrelServer() = default;

PastrelServer::~PastrelServer() {
  if (dsm_.in() != nullptr) dsm_->StopExitThread();
}

bool PastrelServer::InitORB(int& argc, char** argv) {
  // Tests shorten the waits; a text that cannot be read stops the start.
  std::string error;
  if (!ReadProcessTimings(&timings_, &error)) {
    std::cerr << "NIMBREL_PASTREL_TIMINGS refused, " << error << std::endl;
    return false;
  }
  orb_args_.assign(argv, argv + argc);
  bool has_connect_bound = false;
  bool has_connections = false;
  for (const std::string& arg : orb_args_) {
    has_connect_bound |= arg == "-ORBclientConnectTimeOutPeriod";
    has_connections |= arg == "-ORBmaxGIOPConnectionPerServer";
  }
  if (!has_connect_bound) {
    orb_args_.emplace_back("-ORBclientConnectTimeOutPeriod");
    orb_args_.push_back(std::to_string(timings_.send_bound.count()));
  }
  // A call waits for a connection of its own once the ORB has as many open
  // to a process as it may (its default is 5): a probe of a process whose
  // own callbacks run long would then get none, time out, and the process
  // would be taken as stopped. So the bound is that of the calls Pastrel
  // can have under way to one process while it answers.
  if (!has_connections) {
    orb_args_.emplace_back("-ORBmaxGIOPConnectionPerServer");
    orb_args_.push_back(std::to_string(XRZAdapter_i::kCallsToOneProcess));
  }
  orb_argv_.clear();
  for (std::string& arg : orb_args_) orb_argv_.push_back(arg.data());
  orb_argv_.push_back(nullptr);
  int count = static_cast<int>(orb_args_.size());
  return CorbaServer::InitORB(count, orb_argv_.data());
}

bool PastrelServer::TakeDataFolder() {
  const std::string folder = RegistrationIds::Folder();
  std::string holder;
  std::string error;
  folder_lock_ = files::ExclusiveFileLock::Take(folder + "/" + kLockFileName, &holder, &error);
  if (!folder_lock_) {
    if (!holder.empty()) {
      std::cerr << "Pastrel cannot start: its data folder " << folder << " is in use by the Pastrel running as process "
                << holder << "." << std::endl;
    } else {
      std::cerr << "Pastrel cannot start: " << error << "." << std::endl;
    }
    return false;
  }
  // Ids start above those an earlier run handed out, so that an old
  // client's late release names none of this run's registrations.
  RegistrationIds ids(folder + "/" + RegistrationIds::kFileName);
  if (!ids.Load(&error)) {
    std::cerr << "Pastrel cannot start: " << error << "." << std::endl;
    return false;
  }
  adapter_ = new XRZAdapter_i(timings_, std::move(ids));
  return true;
}

bool PastrelServer::InitPOA() {
  name_forced_ = true;
  try {
    CORBA::Object_var obj = orb()->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj.in());
    if (CORBA::is_nil(root)) {
      std::cerr << "Failed to initialize the POA...Exiting!" << std::endl;
      return false;
    }
    if (!CreateChildPoa(PortableServer::ORB_CTRL_MODEL) || CORBA::is_nil(poa())) {
      std::cerr << "Failed to initialize the child POA...Exiting!" << std::endl;
      return false;
    }
    // The POA manager holds the requests for Pastrel's objects until what
    // an earlier run accepted is read (InitServants): a caller that finds
    // Pastrel meanwhile waits for its answer instead of being told its
    // objects do not exist.
    PortableServer::POAManager_var manager = poa()->the_POAManager();
    manager->hold_requests(false);
    return TakeDataFolder();
  } catch (const CORBA::Exception& ex) {
    std::cerr << "Error: " << DescribeException(ex) << std::endl;
  } catch (...) {
  }
  std::cerr << "Failed to initialize the POA...Exiting!" << std::endl;
  return false;
}

bool PastrelServer::InitServants() {
  // The adapter is in place and active before the DSM: a change the
  // router sends as soon as the DSM answers finds where it goes, and a
  // subscriber told that Pastrel runs can register.
  auto handle = std::make_shared<AdapterHandle>();
  handle->Set(adapter_.in());
  // Registrations are bounded per connection, which the adapter learns
  // from the ORB.
  InstallCallerAddressHook();
  CORBA::Object_var adapter_ref = activateServantWithID("adapterProper", adapter_.in());
  if (CORBA::is_nil(adapter_ref)) return false;
  dsm_ = new DSM_i(this);
  dsm_->SetAdapterHandle(handle);
  CORBA::Object_var dsm_ref = activateServantWithID("pastreli", dsm_.in());
  if (CORBA::is_nil(dsm_ref)) return false;
  // What an earlier run accepted and had not delivered waits for its
  // subscribers to register again; the requests held meanwhile are served
  // once it is read.
  std::string error;
  if (!adapter_->OpenJournal(
          std::make_unique<AcceptedJournal>(RegistrationIds::Folder() + "/" + AcceptedJournal::kFileName), &error)) {
    std::cerr << "Pastrel cannot start: " << error << "." << std::endl;
    return false;
  }
  PortableServer::POAManager_var manager = poa()->the_POAManager();
  manager->activate();
  serving_ = true;
  std::cerr << "DSM servant and CORBA object initialized." << std::endl;
  std::cerr << "XRZAdapter servant and CORBA object initialized." << std::endl;

  try {
    // A binding error is logged and leaves the objects reachable by
    // reference: it does not stop the start.
    BindName(GetServerName(), dsm_ref.in());
    BindName(kAdapterName, adapter_ref.in());
  } catch (...) {
    std::cerr << "Name binding failure!" << std::endl;
    return false;
  }
  return true;
}

namespace {

// What the process's end may take once the exit's bound has passed: the
// calls still under way are cut then, and nothing else it waits for has no
// bound of its own.
constexpr std::chrono::milliseconds kEndAfterBound{2000};

}  // namespace

void PastrelServer::ShutdownRequested() {
  if (!serving_) return;
  // A second request (Exit's own, after a signal) waits for the first.
  std::call_once(ending_, [this] {
    dsm_->BeginExit();
    // Past the exit's bound and 2 s more for the ORB's end once the calls
    // still under way are cut, the process ends as a kill would end it:
    // what was accepted is in the journal, and the data folder's lock goes
    // with the process.
    const auto bound = timings_.exit_bound + kEndAfterBound;
    auto began = adapter_->ExitBegan();
    if (began == std::chrono::steady_clock::time_point()) began = std::chrono::steady_clock::now();
    const auto until = began + bound;
    // Not a thread of the server's: the bound holds until the process has
    // ended, also through the part of its end after the server is gone
    // (the framework's own end, static destructors, a sanitizer's checks).
    // It is never joined: the process ends it, or it ends the process.
    const std::string line = "Pastrel: its end took longer than " + std::to_string(bound.count()) +
                             " ms after the exit began; it ends now.\n";
    try {
      std::thread([until, line] {
        std::this_thread::sleep_until(until);
        // Written straight to the standard error's descriptor: the
        // streams may be going.
        files::WriteAll(2, line);
        // Not a clean end: whoever waits for the process learns so.
        std::_Exit(1);
      }).detach();
    } catch (const std::system_error& e) {
      std::cerr << "Pastrel: the bound of its end could not be set: " << e.what() << std::endl;
    }
    adapter_->EndCalls();
  });
}

std::string PastrelServer::GetServerName() {
  if (name_forced_ || server_name().empty()) return kServerName;
  return server_name();
}

}  // namespace nim::pastrel
