// The sync engine program: the framework's main line with the sync engine's
// server.
#include "router/se_server.h"
#include "server/server_main.h"

nim::server::CorbaServer* nim::server::CreateServer() { return new nim::lumbra::SEServer; }
