#include "dsmhost/wolvin_server.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dsmhost/dsm_log.h"
#include "server/process_log.h"

namespace nim::dsmhost {
namespace {

char* g_reserve = nullptr;

void OnOutOfMemory() {
  delete[] g_reserve;
  g_reserve = nullptr;
  std::fputs("DSM has run out of memory!! Exiting!\n", stderr);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

WolvinServer::WolvinServer(ProcessorFactory make_processor, DsmTimings timings)
    : make_processor_(std::move(make_processor)), timings_(timings) {
  // The reserve lets the handler write its line when nothing else can be
  // allocated.
  if (g_reserve == nullptr) g_reserve = new char[2048];
  std::set_new_handler(OnOutOfMemory);
}

WolvinServer::~WolvinServer() {
  if (dsm_.in() != nullptr) dsm_->StopWorkers();
}

bool WolvinServer::InitPOA() {
  if (!CreateChildPoa(PortableServer::SINGLE_THREAD_MODEL)) return false;
  try {
    CORBA::Object_var obj = orb()->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj.in());
    if (CORBA::is_nil(root)) {
      Log("Failed to initialize POA/POAManager.", nim::server::kTrace);
      return false;
    }
    PortableServer::POAManager_var manager = root->the_POAManager();
    CORBA::PolicyList policies;
    policies.length(3);
    policies[0] = root->create_thread_policy(PortableServer::SINGLE_THREAD_MODEL);
    policies[1] = root->create_lifespan_policy(PortableServer::TRANSIENT);
    policies[2] = root->create_id_assignment_policy(PortableServer::USER_ID);
    try {
      internal_poa_ = root->create_POA("ShellInternalPoa", manager.in(), policies);
    } catch (...) {
      for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
      throw;
    }
    for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
    if (CORBA::is_nil(internal_poa_)) {
      Log("Failed to initialize POA/POAManager.", nim::server::kTrace);
      return false;
    }
    return true;
  } catch (const CORBA::SystemException& ex) {
    LogException("POA initialization", ex);
  } catch (const CORBA::Exception& ex) {
    LogException("POA Initialization", ex);
  }
  return false;
}

int WolvinServer::ProcessOption(const char* text, int position, bool is_last) {
  if (position != -1 || text == nullptr || text[0] != 'v') {
    return CorbaServer::ProcessOption(text, position, is_last);
  }
  if (std::strlen(text) < 2) {
    SetLogCategoryMask(-1);
    return nim::server::kOptionAccepted;
  }
  // Leading digits, as atol reads them; a value out of range saturates.
  const long value = std::strtol(text + 1, nullptr, 10);
  if (value == 0 && text[1] != '0') return nim::server::kOptionValueMissing;
  SetLogCategoryMask(static_cast<int32_t>(value));
  return nim::server::kOptionAccepted;
}

std::string WolvinServer::GetServerName() {
  return server_name().empty() ? std::string("WOLVIN") : server_name();
}

bool WolvinServer::InitServants() {
  nim::server::SetLogContext("DSM", GetServerName());
  dsm_ = new DSM_impl(*this, make_processor_(), timings_);
  CORBA::Object_var obj = activateServantWithID("DSM_SERVANT", dsm_.in());
  if (CORBA::is_nil(obj)) {
    Log("Error activating DSM servant!", nim::server::kError);
    return false;
  }
  Log("All DSM servants activated properly.", nim::server::kTrace);
  // A DSM that cannot be found by its name cannot be driven: that fails
  // the start.
  return BindName(GetServerName(), obj.in());
}

}  // namespace nim::dsmhost
