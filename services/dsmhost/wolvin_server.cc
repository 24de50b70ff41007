/*
 * Builds the DSM host's server on the framework's CORBA server: it sets up the object adapters,
 * takes the log mask from the command line, and creates, activates and names the DSM servant.
 * InitServants fills dsm_, which is null until then, and the destructor stops the servant's
 * workers through it. InitPOA and InitServants return false when one of their steps fails.
 */
#include "dsmhost/wolvin_server.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dsmhost/dsm_log.h"
#include "dsmhost/local_sync_store.h"
#include "server/decimal.h"
#include "server/out_of_memory.h"
#include "server/process_log.h"

namespace nim::dsmhost {

WolvinServer::WolvinServer(ProcessorFactory make_processor, DsmTimings timings)
    : make_processor_(std::move(make_processor)), timings_(timings) {
  nim::server::InstallOutOfMemoryHandler("DSM has run out of memory!! Exiting!\n");
}

WolvinServer::~WolvinServer() {
  // Null when the server ends before InitServants has made the servant.
  if (dsm_.in() != nullptr) dsm_->StopWorkers();
}

bool WolvinServer::InitPOA() {
  if (!CreateChildPoa(PortableServer::SINGLE_THREAD_MODEL)) return false;
  internal_poa_ = CreatePoa("ShellInternalPoa", PortableServer::SINGLE_THREAD_MODEL, PortableServer::TRANSIENT);
  if (CORBA::is_nil(internal_poa_)) {
    Log("Failed to initialize POA/POAManager.", nim::server::kTrace);
    return false;
  }
  return true;
}

// With position -1, "v12" sets the mask to 12, "v0" to 0 and a bare "v" to -1, which has every bit
// set; "vx" has no digits and is answered as a missing value.
int WolvinServer::ProcessOption(const char* text, int position, bool is_last) {
  if (position != -1 || text == nullptr || text[0] != 'v') {
    return CorbaServer::ProcessOption(text, position, is_last);
  }
  if (std::strlen(text) < 2) {
    SetLogCategoryMask(-1);
    return nim::server::kOptionAccepted;
  }
  // Leading digits, as atol reads them; a value out of range saturates.
  const int32_t value = nim::server::ParseDecimal(text + 1);
  if (value == 0 && text[1] != '0') return nim::server::kOptionValueMissing;
  SetLogCategoryMask(value);
  return nim::server::kOptionAccepted;
}

std::string WolvinServer::GetServerName() {
  return server_name().empty() ? std::string("WOLVIN") : server_name();
}

bool WolvinServer::InitServants() {
  nim::server::SetLogContext("DSM", GetServerName());
  const std::string data_folder = DsmDataFolder(program_path());
  dsm_ = new DSM_impl(*this, make_processor_(), timings_, std::make_unique<LocalSyncStore>(data_folder));
  // Activation comes before BindName because the name is bound to the reference it returns.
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
