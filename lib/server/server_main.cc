#include "server/server_main.h"

#include <atomic>
#include <cstdio>

#include "server/corba_server.h"
#include "server/shutdown_signals.h"

namespace nim::server {
namespace {

std::atomic<CorbaServer*> g_server{nullptr};

const char* RunOutcome(int result) {
  switch (result) {
    case 0: return "Server timed out normally...exiting.";
    case 1: return "Server shutdown request received...exiting.";
    default: return "Initialization error running server!";
  }
}

}  // namespace

CorbaServer* CurrentServer() { return g_server.load(); }

int ServerMain(int argc, char** argv, ServerFactory create) {
  // Before any thread exists, so that every thread inherits the blocked
  // termination signals and only the watcher receives them.
  ShutdownSignals signals;
  CorbaServer* server = create != nullptr ? create() : nullptr;
  if (server == nullptr) {
    std::fputs("CreateServer() failed.\nExiting...\n\n", stderr);
    return 1;
  }
  g_server.store(server);
  signals.Start([server] { server->Shutdown(); });
  std::fprintf(stderr, "Initializing: %s\n", argc > 0 && argv[0] != nullptr ? argv[0] : "");

  int code = 0;
  try {
    server->ParseCommandLine(argc, argv);
    if (!server->Init(argc, argv)) {
      // The reason is in the log: make sure it reached the file.
      server->log().Flush();
      std::fputs("Server init failed. See log for details.\nExiting...\n\n", stderr);
      code = 1;
    } else {
      const char* outcome = RunOutcome(server->Run());
      server->Log(outcome, kTrace);
      std::fprintf(stderr, "%s\n", outcome);
    }
  } catch (const CORBA::Exception& ex) {
    server->LogException("server mainline", ex);
    code = 1;
  }
  signals.Stop();
  server->DestroyOrb();
  g_server.store(nullptr);
  delete server;
  std::fflush(nullptr);
  return code;
}

}  // namespace nim::server
