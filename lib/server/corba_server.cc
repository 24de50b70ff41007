/*
 * Carries a CORBA server process from its command line to its end. Options should be parsed before
 * Init, which uses the server name for the POA and the log settings for the monitor. Init brings
 * up the ORB, the POA, the naming context and the servants in that order, since each step uses the
 * ones before it; Run then blocks in the ORB's loop until Shutdown or the time-out ends it, and
 * DestroyOrb drops the references and destroys the ORB. Shutdown may come from another thread, so
 * orb_ and shutdown_requested_ are shared under orb_mutex_.
 */
#include "server/corba_server.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "log/level.h"
#include "orb/naming.h"
#include "orb/orb_args.h"
#include "server/activator_link.h"
#include "server/decimal.h"
#include "server/listen_endpoint.h"
#include "server/process_log.h"
#include "server/request_log.h"
#include "server/text_format.h"
#include "thread/worker_thread.h"

namespace nim::server {
namespace {

// Calls on_expiry from a thread of its own when the time runs out, unless
// cancelled first.
class ExpiryTimer {
 public:
  ExpiryTimer(std::chrono::seconds after, std::function<void()> on_expiry) {
    thread_.Start([this, after, on_expiry = std::move(on_expiry)] {
      // A false result means that Cancel came first; the thread then ends without touching fired_
      // or calling on_expiry.
      if (!thread_.SleepUnlessStopping(after)) return;
      fired_ = true;
      on_expiry();
    });
  }
  ~ExpiryTimer() { Cancel(); }
  ExpiryTimer(const ExpiryTimer&) = delete;
  ExpiryTimer& operator=(const ExpiryTimer&) = delete;

  // Stops the timer; answers whether it had fired.
  bool Cancel() {
    // Joining also waits for an on_expiry that is already running, so nothing it uses is touched
    // after Cancel returns. Run cancels explicitly and the destructor does so again, so a second
    // stop must be harmless.
    thread_.StopAndJoin();
    return fired_;
  }

 private:
  bool fired_ = false;  // written by the timer thread, read after join
  nim::thread::WorkerThread thread_;
};

}  // namespace

// The link exists before any thread that may end the server does.
CorbaServer::CorbaServer() : activator_link_(std::make_unique<ActivatorLink>(*this)) {}

// Also covers a server whose DestroyOrb already ran: the references are nil by then, and the ORB
// is not destroyed twice.
CorbaServer::~CorbaServer() { DestroyOrb(); }

bool CorbaServer::InitORB(int& argc, char** argv) {
  std::string listen_host, listen_error;
  if (!ReadListenHost(ListenSettingsPath(), &listen_host, &listen_error)) {
    // Listening everywhere instead would expose the managers.
    Log(listen_error, kError);
    Log("Failed to initialize ORB.", kError);
    return false;
  }
  std::vector<std::string> given;
  // The ORB gets its arguments from this copy. argc and argv stay as they were, so the -ORB
  // options are still there for ParseCommandLine to skip.
  for (int i = 0; i < argc; ++i) given.emplace_back(argv[i] != nullptr ? argv[i] : "");
  CORBA::ORB_var orb;
  try {
    nim::orb::OrbArgs args(WithListenHost(given, listen_host));
    use_imr_ = args.use_imr();
    orb = CORBA::ORB_init(args.argc(), args.argv());
  } catch (const CORBA::Exception& ex) {
    // A rejected ORB option must fail start-up, not end it as a success.
    LogException("ORB initialization", ex);
  }
  if (CORBA::is_nil(orb)) {
    Log("Failed to initialize ORB.", kError);
    return false;
  }
  // orb_ is set only after a successful start, and under the lock, because Shutdown on another
  // thread may be looking at it.
  std::lock_guard<std::mutex> lock(orb_mutex_);
  orb_ = orb._retn();
  return true;
}

// With this thread model the ORB may run several requests at once, even on the same servant, so
// servants must do their own locking.
bool CorbaServer::InitPOA() { return CreateChildPoa(PortableServer::ORB_CTRL_MODEL); }

// Returns a reference the caller owns, or nil after logging the failure. The new POA shares the
// root POA's manager, so activating that one manager opens both. USER_ID is what lets
// activateServantWithID choose the ids; with the PERSISTENT lifespan, references can stay valid
// over a restart if the POA name and the ids stay the same.
PortableServer::POA_ptr CorbaServer::CreatePoa(const char* name,
                                               PortableServer::ThreadPolicyValue thread_policy,
                                               PortableServer::LifespanPolicyValue lifespan) {
  try {
    CORBA::Object_var obj = orb_->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
    if (CORBA::is_nil(root)) return PortableServer::POA::_nil();
    CORBA::PolicyList policies;
    policies.length(3);
    policies[0] = root->create_thread_policy(thread_policy);
    policies[1] = root->create_lifespan_policy(lifespan);
    policies[2] = root->create_id_assignment_policy(PortableServer::USER_ID);
    PortableServer::POAManager_var manager = root->the_POAManager();
    PortableServer::POA_var poa;
    try {
      poa = root->create_POA(name, manager.in(), policies);
    } catch (...) {
      // create_POA keeps copies of the policies, so these objects are destroyed on both paths,
      // whether it succeeds or throws.
      for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
      throw;
    }
    for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
    return poa._retn();
  } catch (const CORBA::SystemException& ex) {
    LogException("POA initialization", ex);
  } catch (const CORBA::Exception& ex) {
    LogException("POA Initialization", ex);
  }
  return PortableServer::POA::_nil();
}

// The POA takes the server's name, which becomes part of every persistent reference: starting with
// another -s value makes references handed out earlier unusable.
bool CorbaServer::CreateChildPoa(PortableServer::ThreadPolicyValue thread_policy) {
  const std::string name = GetServerName();
  poa_ = CreatePoa(name.c_str(), thread_policy, PortableServer::PERSISTENT);
  if (CORBA::is_nil(poa_)) return false;
  try {
    CORBA::Object_var obj = orb_->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
    poa_manager_ = root->the_POAManager();
    poa_manager_->activate();
  } catch (const CORBA::Exception& ex) {
    LogException("POA initialization", ex);
    return false;
  }
  if (CORBA::is_nil(poa_manager_)) {
    Log("Failed to initialize POA/POAManager.", kError);
    return false;
  }
  return true;
}

void CorbaServer::Usage() {}

// The first letter selects the option and the rest is its value, with no space between: "s" +
// "Orders" sets the server name, "t30" gives a time-out of 30 seconds, and a bare "s" is a missing
// value. Position 0 is the program path; ParseCommandLine passes -1 for arguments that had a
// leading dash or backslash.
int CorbaServer::ProcessOption(const char* text, int position, bool /*is_last*/) {
  if (text == nullptr) return kOptionUnknown;
  if (position == 0) {
    program_path_ = text;
    return kOptionAccepted;
  }
  const char letter = text[0];
  const std::string value = letter == '\0' ? std::string() : std::string(text + 1);
  switch (letter) {
    case '?':
      return kOptionUsage;
    case 'D':
      std::fputs("Diagnostic mode...\n", stderr);
      log_.SetSynchronous();
      return kOptionAccepted;
    case 'L':
      log_.SetLogOption(value.c_str());
      return kOptionAccepted;
    case 'M':
      log_.SetMonitorForwarding(true);
      return kOptionAccepted;
    case 'T':
      if (value.empty()) return kOptionValueMissing;
      log_.SetLowestFileLevel(ParseDecimal(value));
      return kOptionAccepted;
    case 'i':
      i_flag_ = true;
      return kOptionAccepted;
    case 's':
      if (value.empty()) return kOptionValueMissing;
      server_name_ = value;
      return kOptionAccepted;
    case 't':
      if (value.empty()) return kOptionValueMissing;
      timeout_ = ParseDecimal(value);
      return kOptionAccepted;
    case 'v':
      v_flag_ = true;
      return kOptionAccepted;
    default:
      return kOptionUnknown;
  }
}

int CorbaServer::ParseCommandLine(int argc, char** argv) {
  int position = 0;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i] != nullptr ? argv[i] : "";
    // For "-ORBUseIMR", "1", "-sOrders" the index moves past "1" and the loop goes on with
    // "-sOrders". An argument that starts with a dash is not taken as the value.
    if (i > 0 && std::strncmp(arg, "-ORB", 4) == 0) {
      // The ORB's options and their values are the ORB's business; a value
      // such as "Monitor=..." must not be read as one of our letters.
      if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-') ++i;
      continue;
    }
    const bool is_option = arg[0] == '-' || arg[0] == '\\';
    const char* text = is_option ? arg + 1 : arg;
    const int result = ProcessOption(text, is_option ? -1 : position++, i == argc - 1);
    switch (result) {
      case kOptionAccepted:
      case kOptionUnknown:
        break;
      case kOptionValueMissing:
        std::fputs("*** Invalid Command Line ***\n", stderr);
        Usage();
        // EndProcess does not return, so control cannot fall into the next case.
        EndProcess(1);
      case kOptionUsage:
        Usage();
        EndProcess(1);
      default:
        Log(std::string("Bad parameter: ") + text, kTrace);
        Exit();
    }
  }
  return 0;
}

// Returns false as soon as a step fails, and also when the activator refuses this process. What
// was already set up stays in place until DestroyOrb.
bool CorbaServer::Init(int argc, char** argv) {
  if (!InitORB(argc, argv)) return false;
  // The ORB's request hooks exist once the ORB does; no request can arrive
  // before InitPOA activates the POA manager.
  RequestLogInterceptor::Install(this);
  Log("ORB initialized properly.", kTrace);
  if (!InitPOA()) return false;
  Log("POA initialized properly.", kTrace);
  // Without a connected activator the link does nothing.
  if (use_imr_ == 1) activator_link_->Connect(orb_.in(), poa_.in());
  try {
    // InitServants comes after this because BindName needs naming_context_, and AttachMonitor is
    // given it as well.
    if (!ResolveNamingContext()) return false;
    if (log_.monitor_forwarding()) log_.AttachMonitor(naming_context_.in());
    if (!InitServants()) return false;
    // Announced once its objects are active, so that the first call the
    // activator forwards finds them.
    return activator_link_->AnnounceRunning();
  } catch (const CORBA::SystemException& ex) {
    Log("CORBA exception while attempting to initialize NS.", kError);
    LogException("Server initialization", ex);
    std::fprintf(stderr, "%s\n", ExceptionToString(ex).c_str());
  } catch (const CORBA::Exception& ex) {
    Log("CORBA exception while attempting to initialize NS.", kError);
    LogException("Server Initialization", ex);
  } catch (...) {
    Log("General exception while attempting to initialize NS.", kError);
  }
  return false;
}

// Start-up failures are logged as errors so that the reason "See log for
// details" points to reaches the file whatever -T says.
bool CorbaServer::ResolveNamingContext() {
  CORBA::Object_var obj = orb_->resolve_initial_references("NameService");
  if (CORBA::is_nil(obj)) {
    Log("Got an invalid object reference from resolve_initial_references().", kError);
    return false;
  }
  naming_context_ = CosNaming::NamingContext::_narrow(obj);
  if (CORBA::is_nil(naming_context_)) {
    Log("Got an invalid naming_context from _narrow().", kError);
    return false;
  }
  Log("Acquired NameService reference.", kTrace);
  return true;
}

// Returns 0 when the time-out ended the run, 1 when the loop ended otherwise, and -1 after a CORBA
// exception. With -t30, a run that lasts the full 30 seconds has the timer fired and gives 0; a
// Shutdown after 10 seconds cancels the timer and gives 1. A time-out of zero or less means no
// limit.
int CorbaServer::Run() {
  try {
    if (timeout_ > 0) {
      // The ORB's run has no time-out: a timer shuts it down.
      ExpiryTimer timer(std::chrono::seconds(timeout_), [this] { ShutdownOnTimeOut(); });
      const int result = RunOrb();
      // A shutdown request before the time ran out is reported as such.
      return timer.Cancel() ? 0 : result;
    }
    LogFormat(kTrace, "Running server: %s", GetServerName().c_str());
    return RunOrb();
  } catch (const CORBA::Exception& ex) {
    LogException("ORB run", ex);
    return -1;
  }
}

// Runs on the timer's thread while Run waits in the ORB's loop; the shutdown here is what makes
// that loop return.
void CorbaServer::ShutdownOnTimeOut() {
  ShutdownRequested();
  activator_link_->AnnounceEnding();
  std::lock_guard<std::mutex> lock(orb_mutex_);
  shutdown_requested_ = true;
  if (!CORBA::is_nil(orb_)) orb_->shutdown(false);
}

int CorbaServer::RunOrb() {
  CORBA::ORB_var orb;
  {
    std::lock_guard<std::mutex> lock(orb_mutex_);
    // A shutdown that came before the loop started ends it at once.
    if (shutdown_requested_ || CORBA::is_nil(orb_)) return 1;
    // The extra reference keeps the ORB object alive during run() even if DestroyOrb empties orb_
    // meanwhile. The lock is released before the loop starts, as Shutdown needs it to stop the
    // loop.
    orb = CORBA::ORB::_duplicate(orb_);
  }
  orb->run();
  return 1;
}

void CorbaServer::Shutdown() {
  Log("Shutting down server...", kTrace);
  // Runs on every call, also on a repeated one, because the check for an earlier request comes
  // later, under the lock.
  ShutdownRequested();
  // Said while the ORB can still call out.
  activator_link_->AnnounceEnding();
  std::lock_guard<std::mutex> lock(orb_mutex_);
  if (shutdown_requested_) return;
  shutdown_requested_ = true;
  if (CORBA::is_nil(orb_)) return;
  try {
    // Passing false returns without waiting for running requests. Waiting is not allowed here: the
    // activator's control object calls Shutdown from within a request, which would then wait for
    // itself.
    orb_->shutdown(false);
  } catch (const CORBA::Exception& ex) {
    LogException("ORB shutdown", ex);
  }
}

// Everything that refers to the ORB is let go before the ORB is destroyed, and the ending is
// announced first, while calls can still go out. Later calls find nil references and do little.
void CorbaServer::DestroyOrb() {
  activator_link_->AnnounceEnding();
  activator_link_->Release();
  log_.DetachMonitor();
  naming_context_ = CosNaming::NamingContext::_nil();
  poa_manager_ = PortableServer::POAManager::_nil();
  poa_ = PortableServer::POA::_nil();
  CORBA::ORB_var orb;
  {
    std::lock_guard<std::mutex> lock(orb_mutex_);
    shutdown_requested_ = true;
    // Taken out under the lock but destroyed outside it: destroy() waits for running requests, and
    // one of them may be in Shutdown, waiting for this same lock.
    orb = orb_._retn();
  }
  if (!CORBA::is_nil(orb)) {
    try {
      orb->destroy();
    } catch (const CORBA::Exception& ex) {
      LogException("ORB destruction", ex);
    }
  }
  // Removed last, when the ORB no longer has requests that could reach the hooks.
  RequestLogInterceptor::Remove(this);
}

void CorbaServer::EndProcess(int code) {
  log_.Flush();
  // _Exit does not flush stdio buffers, so open output streams are written out here, after the log
  // has been flushed.
  std::fflush(nullptr);
  // No static destructors: ORB threads may still be serving.
  std::_Exit(code);
}

void CorbaServer::Exit() {
  Log("The server is exiting...", kTrace);
  EndProcess(1);
}

void CorbaServer::Quit() { EndProcess(1); }

bool CorbaServer::BindName(const char* name, CORBA::Object_ptr obj) {
  // Checked here because building a std::string from a null pointer is undefined.
  if (name == nullptr) {
    Log("A name must be provided for NameService binding.", kError);
    return false;
  }
  return BindName(std::string(name), obj);
}

bool CorbaServer::BindName(const std::string& name, CORBA::Object_ptr obj) {
  try {
    // Objects of the persistent POA are reached through the activator when
    // the server works with one.
    CORBA::Object_var indirect = activator_link_->IndirectReference(obj);
    // A nil indirect reference is the normal case for a server without an activator or an object
    // of another POA, and then the object itself is bound.
    orb::BindName(naming_context_.in(), name, CORBA::is_nil(indirect) ? obj : indirect.in());
    return true;
  } catch (const CORBA::Exception& ex) {
    LogException("Name service binding", ex);
  }
  return false;
}

// Returns a reference the caller must release, or nil after logging. An id that is already active
// makes the POA throw, so the second activation gives nil and the first servant stays. The POA
// counts its own reference to the servant; the caller keeps the one it had.
CORBA::Object_ptr CorbaServer::activateServantWithID(const std::string& id,
                                                     PortableServer::Servant servant) {
  if (servant == nullptr) {
    Log("Error: servant pointer null in activateServantWithID()", kError);
    return CORBA::Object::_nil();
  }
  try {
    PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(id.c_str());
    poa_->activate_object_with_id(oid.in(), servant);
    return poa_->id_to_reference(oid.in());
  } catch (const CORBA::Exception& ex) {
    LogException("activation of servant by id", ex);
  }
  return CORBA::Object::_nil();
}

void CorbaServer::Log(const char* text, int level) {
  if (text == nullptr) return;
  Log(std::string(text), level);
}

void CorbaServer::Log(const std::string& text, int level) {
  log_.Log(text, level, LogContext1(), LogContext2());
}

void CorbaServer::LogFormat(int level, const char* format, ...) {
  // The level is checked before formatting, so a disabled message costs no text building.
  if (format == nullptr || !nim::log::IsEnabled(level)) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatLimited(format, args);
  va_end(args);
  Log(text, level);
}

void CorbaServer::LogException(const char* context, const CORBA::Exception& ex) {
  LogException(std::string(context != nullptr ? context : "Unknown context"), ex);
}

void CorbaServer::LogException(const std::string& context, const CORBA::Exception& ex) {
  Log("Context: " + context + ": " + DescribeException(ex), kError);
}

std::string CorbaServer::ExceptionToString(const CORBA::Exception& ex) {
  const char* id = ex._rep_id();
  return id != nullptr ? id : "";
}

// A system exception gives its name, minor code and completion status, for example "COMM_FAILURE
// (minor 7, completed NO)" when the ORB has no text for minor code 7. The status matters when
// reading a log: NO means the operation did not run, MAYBE that it is unknown. Other exceptions
// give just their repository id.
std::string CorbaServer::DescribeException(const CORBA::Exception& ex) {
  const auto* sys = CORBA::SystemException::_downcast(&ex);
  if (sys == nullptr) return ExceptionToString(ex);
  std::string out = ex._name();
  const char* minor = sys->NP_minorString();
  out += " (minor ";
  out += minor != nullptr ? minor : std::to_string(sys->minor());
  switch (sys->completed()) {
    case CORBA::COMPLETED_YES: out += ", completed YES)"; break;
    case CORBA::COMPLETED_NO: out += ", completed NO)"; break;
    default: out += ", completed MAYBE)"; break;
  }
  return out;
}

}  // namespace nim::server
