// Ostrel, the administration service: the framework's main line with the
// administration server.
#include "admin/server/vodud_server.h"
#include "server/server_main.h"

nim::server::CorbaServer* nim::server::CreateServer() { return new nim::admin::VODudServer; }
