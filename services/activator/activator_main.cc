// The activator program: the framework's main line with the activator server.
#include "activator_server.h"
#include "server/server_main.h"

nim::server::CorbaServer* nim::server::CreateServer() { return new nim::activator::ActivatorServer; }
