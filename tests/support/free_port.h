#pragma once

#include <netinet/in.h>

namespace nim::test {

// 127.0.0.1:port as a socket address.
sockaddr_in LoopbackAddress(int port);

// A TCP port on 127.0.0.1 that was free a moment ago, below the range the
// kernel hands to outgoing connections.
int FreeLoopbackPort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAcceptsConnections(int port);
// True when the process pid itself listens on 127.0.0.1:port (or on every
// address at port), read from /proc: a server that lost its port to
// another one that bound it first is told apart from that other one.
bool ProcessListensOn(int pid, int port);
// The first of count consecutive loopback ports that were all free a moment
// ago; 0 when none were found.
int FreeConsecutiveLoopbackPorts(int count);
// A port below the range the kernel hands to outgoing connections, free a
// moment ago together with port + offset (a listener that opens a second
// one there, as the LDAP driver's trigger listener does at + 10).
int FreeListenerPortPair(int offset);

}  // namespace nim::test
