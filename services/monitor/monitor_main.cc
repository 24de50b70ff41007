// The monitor program: the framework's main line with the monitor server.
#include "monitor/monitor_server.h"
#include "server/server_main.h"

nim::server::CorbaServer* nim::server::CreateServer() { return new nim::monitor::MonitorServer; }
