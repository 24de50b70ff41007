#pragma once
// Who holds a local TCP port, for the line that reports a listener which
// cannot take it: read from the kernel's socket tables (/proc/net/tcp and
// /proc/net/tcp6) and the processes' descriptors (/proc/<pid>/fd).

#include <string>

namespace nim::net {

// "process 1234 (nc)" for each process with a socket on the local port
// (listening ones first), joined by ", "; "a process this one may not look
// into" when the socket exists but no process it may read holds it; empty
// when no socket is on the port.
std::string DescribePortHolder(int port);

}  // namespace nim::net
