#pragma once

namespace nim::test {

// A test's hold on a datagram socket of its own process: its receive
// buffer made as small as the system allows, so that a burst overflows it
// without the machine having to be busy.

// The descriptor of this process's IPv4 UDP socket bound to port, or -1.
int OwnUdpSocketOnPort(int port);
// The receive buffer the system grants the socket (twice what was asked),
// or -1.
int ReceiveBufferOf(int fd);
// Asks for a receive buffer of bytes (the system grants at least its
// least, a few datagrams); false when refused.
bool AskReceiveBuffer(int fd, int bytes);

}  // namespace nim::test
