/*
 * Builds the activator process around one Activator table and takes it down again. InitServants
 * completes settings_ with the paths under the installation root and copies them into the table,
 * so options must have been parsed by then. Once the table has loaded, two CORBA entries go over
 * it: a forwarding POA with its locator, and the administration servant at a fixed key. Both are
 * given the table by reference, so they are created after it and released before it. A shutdown
 * uses an atomic pointer instead, as it may come from any thread.
 */
#include "activator_server.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "layout/layout.h"

namespace nim::activator {
namespace {

constexpr const char* kObjectKey = "ImplRepoService";
constexpr const char* kForwardingPoa = "ImplRepoForward";

// A positive number of milliseconds, or 0 for anything else.
long ParseMillis(const std::string& text) {
  // The number must reach the end of the text: "250" gives 250, while "250ms", "-5" and "" give 0.
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && end != nullptr && *end == '\0' && n > 0 ? n : 0;
}

}  // namespace

ActivatorServer::ActivatorServer() = default;

ActivatorServer::~ActivatorServer() {
  // The ORB was destroyed before: no upcall uses the table any more.
  live_activator_.store(nullptr);
  servant_ = nullptr;
  locator_.reset();
  // Destroying the table stops its servers, and its logger calls back into this object, so it goes
  // while the object is still whole.
  activator_.reset();
}

void ActivatorServer::ShutdownRequested() {
  // Null before InitServants has made the table and after the destructor began; there is no start
  // to give up then.
  Activator* activator = live_activator_.load();
  if (activator != nullptr) activator->BeginStopping();
}

int ActivatorServer::ProcessOption(const char* text, int position, bool is_last) {
  if (position < 0 && text != nullptr && (text[0] == 'a' || text[0] == 'g')) {
    const long ms = ParseMillis(text + 1);
    // A bare "a" lacks its value, while "a0" or "a5x" has one that cannot be used.
    if (ms == 0) return text[1] == '\0' ? server::kOptionValueMissing : server::kOptionRejected;
    (text[0] == 'a' ? settings_.startup_timeout : settings_.grace) = std::chrono::milliseconds(ms);
    return server::kOptionAccepted;
  }
  return CorbaServer::ProcessOption(text, position, is_last);
}

std::string ActivatorServer::GetServerName() {
  return server_name().empty() ? std::string(kObjectKey) : server_name();
}

void ActivatorServer::Usage() {
  std::fputs(
      "usage: activator -ORBInitRef NameService=<ref> -ORBendPoint giop:tcp:<host>:<port>\n"
      "                 [-a<start-up ms>] [-g<grace ms>] [-L<log>] [-T<level>]\n",
      stderr);
}

bool ActivatorServer::InitServants() {
  const std::string root = layout::InstallationRoot();
  settings_.programs_folder = layout::ProgramsFolder();
  settings_.root = root;
  settings_.registrations_path = root + "/activator.registrations";
  settings_.processes_path = root + "/activator.processes";
  settings_.lock_path = root + "/activator.lock";
  settings_.output_folder = root;
  // The activator keeps its lock and files in the root: a root not made yet
  // is made, as the first registration would need it anyway. A failure
  // shows in the lock's error below.
  std::error_code ignored;
  std::filesystem::create_directories(root, ignored);
  activator_ = std::make_unique<Activator>(
      settings_, [this](int level, const std::string& text) { Log(text, level); }, orb());
  // Published before Load, so that a shutdown arriving while Load runs already reaches the table.
  live_activator_.store(activator_.get());
  std::string error;
  if (!activator_->Load(&error)) {
    Log("The activator cannot start: " + error, server::kError);
    std::fprintf(stderr, "activator: %s\n", error.c_str());
    return false;
  }

  CORBA::Object_var obj = orb()->resolve_initial_references("RootPOA");
  PortableServer::POA_var root_poa = PortableServer::POA::_narrow(obj);
  PortableServer::POAManager_var manager = root_poa->the_POAManager();
  CORBA::PolicyList policies;
  policies.length(5);
  // Persistent references with ids chosen here stay meaningful after this process ends. NON_RETAIN
  // with a servant manager makes the POA ask the locator for each request instead of remembering a
  // servant.
  policies[0] = root_poa->create_lifespan_policy(PortableServer::PERSISTENT);
  policies[1] = root_poa->create_id_assignment_policy(PortableServer::USER_ID);
  policies[2] = root_poa->create_request_processing_policy(PortableServer::USE_SERVANT_MANAGER);
  policies[3] = root_poa->create_servant_retention_policy(PortableServer::NON_RETAIN);
  policies[4] = root_poa->create_thread_policy(PortableServer::ORB_CTRL_MODEL);
  PortableServer::POA_var forwarding = root_poa->create_POA(kForwardingPoa, manager.in(), policies);
  // create_POA keeps its own copies of the policies, so these are released here.
  for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
  // This ORB's local objects are not reference counted: the server owns it.
  locator_ = std::make_unique<ForwardingLocator>(
      *activator_, [this](int level, const std::string& text) { Log(text, level); });
  forwarding->set_servant_manager(locator_.get());

  servant_ = new AdministrationServant(*activator_, forwarding.in());
  // In omniORB's INS POA the object id is the whole object key, with no POA name in front.
  obj = orb()->resolve_initial_references("omniINSPOA");
  PortableServer::POA_var ins = PortableServer::POA::_narrow(obj);
  PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(kObjectKey);
  ins->activate_object_with_id(oid.in(), servant_.in());
  PortableServer::POAManager_var ins_manager = ins->the_POAManager();
  // This POA has its own manager, activated last so that administration calls are served only once
  // everything behind them is in place.
  ins_manager->activate();
  Log("Activator ready; registrations in " + settings_.registrations_path, server::kInformation);
  return true;
}

}  // namespace nim::activator
