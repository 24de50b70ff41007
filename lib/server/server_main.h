#pragma once
// The main line of every server program.
//
// A program links nimbrel_server_main, whose main() calls
// ServerMain(argc, argv, &CreateServer), and defines CreateServer to return
// a new object of its CorbaServer subclass.

namespace nim::server {

class CorbaServer;

using ServerFactory = CorbaServer* (*)();

// Defined by each server program.
CorbaServer* CreateServer();

// Creates the server, reads the command line, initialises and runs it, and
// answers the process exit code: 0 after a run, 1 when the server could not
// be created or started or the main line failed.
int ServerMain(int argc, char** argv, ServerFactory create);

// The process's server object while ServerMain runs, else null. Threads
// other than the main line use WithCurrentServer, which keeps the server
// alive for the duration of the call.
CorbaServer* CurrentServer();

// Calls use with the server while one exists; answers whether it did.
template <typename Fn>
bool WithCurrentServer(Fn&& use);

// Implementation detail of WithCurrentServer.
class ServerUse {
 public:
  ServerUse();
  ~ServerUse();
  ServerUse(const ServerUse&) = delete;
  ServerUse& operator=(const ServerUse&) = delete;
  CorbaServer* server() const { return server_; }

 private:
  CorbaServer* server_;
};

template <typename Fn>
bool WithCurrentServer(Fn&& use) {
  ServerUse hold;
  if (hold.server() == nullptr) return false;
  use(*hold.server());
  return true;
}

}  // namespace nim::server
