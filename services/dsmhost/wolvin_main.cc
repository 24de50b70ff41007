// Wolvin, the DSM host program: the framework's main line with the DSM
// host's server and its driver-loading processor.
#include "dsmhost/dsm_processor.h"
#include "dsmhost/wolvin_server.h"
#include "server/server_main.h"

nim::server::CorbaServer* nim::server::CreateServer() {
  return new nim::dsmhost::WolvinServer(
      [] { return std::make_unique<nim::dsmhost::DSMProcessor>(); });
}
