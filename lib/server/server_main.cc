#include "server/server_main.h"

#include <atomic>
#include <cstdio>
#include <shared_mutex>

#include "protocol/messenger.h"
#include "server/process_log.h"

#include "server/corba_server.h"
#include "process/shutdown_signals.h"

using nim::protocol::GetMessenger;

namespace nim::server {
namespace {

std::atomic<CorbaServer*> g_server{nullptr};
// Held shared by threads that use the server outside the main line, and
// exclusively by the main line while it retires the server.
std::shared_mutex g_server_use;

const char* RunOutcome(int result) {
  switch (result) {
    case 0: return "Server timed out normally...exiting.";
    case 1: return "Server shutdown request received...exiting.";
    default: return "Initialization error running server!";
  }
}

}  // namespace

CorbaServer* CurrentServer() { return g_server.load(); }

ServerUse::ServerUse() {
  g_server_use.lock_shared();
  server_ = g_server.load();
}

ServerUse::~ServerUse() { g_server_use.unlock_shared(); }

int ServerMain(int argc, char** argv, ServerFactory create) {
  // Before any thread exists, so that every thread inherits the blocked
  // termination signals and only the watcher receives them.
  process::ShutdownSignals signals;
  CorbaServer* server = create != nullptr ? create() : nullptr;
  if (server == nullptr) {
    std::fputs("CreateServer() failed.\nExiting...\n\n", stderr);
    return 1;
  }
  g_server.store(server);
  // Every message of every module of the process goes to the server log.
  GetMessenger().setMsgHandler(&LogServerText);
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
  {
    std::unique_lock<std::shared_mutex> retire(g_server_use);
    g_server.store(nullptr);
  }
  delete server;
  std::fflush(nullptr);
  return code;
}

}  // namespace nim::server
