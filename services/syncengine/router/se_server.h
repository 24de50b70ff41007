#pragma once
// The sync engine's server: a single-threaded persistent POA serving the
// SyncEngine object "SE_SERVANT", bound in the naming service as "ZURA".

#include <atomic>
#include <string>

#include "router/router_log.h"
#include "router/sync_engine_servant.h"
#include "server/corba_server.h"

namespace nim::lumbra {

class SEServer : public nim::server::CorbaServer {
 public:
  SEServer();
  ~SEServer() override;

  bool InitPOA() override;
  bool InitServants() override;
  // The -s value, else "ZURA_POA".
  std::string GetServerName() override;
  void Usage() override {}

 protected:
  void ShutdownRequested() override;

 private:
  // Ends the process at once when the router's stop left calls out (the
  // activator was told of the end already).
  void EndIfCallsOut();
  // The router's stop left calls to DSMs out.
  std::atomic<bool> calls_left_{false};
  ServerRouterLog router_log_{*this};
  PortableServer::Servant_var<SyncEngine_i> servant_;
};

}  // namespace nim::lumbra
