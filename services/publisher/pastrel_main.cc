// Pastrel, the publishing DSM program: the framework's main line with the
// publishing DSM's server.
#include "publisher/pastrel_server.h"
#include "server/server_main.h"

nim::server::CorbaServer* nim::server::CreateServer() { return new nim::pastrel::PastrelServer(); }
