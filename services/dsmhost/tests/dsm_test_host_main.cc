// A DSM host process whose processor is the scripted test double: it lets
// the process tests attach to a fake router and exit while attached.
#include "dsmhost/wolvin_server.h"
#include "fake_processor.h"
#include "server/server_main.h"

nim::server::CorbaServer* nim::server::CreateServer() {
  return new nim::dsmhost::WolvinServer(
      [] { return std::make_unique<nim::dsmhost::test::FakeProcessor>(); });
}
