#pragma once
// The client side of a TCP connection as the PBX session uses it: a connect
// bounded in time, the count of bytes waiting, and the failure codes of the
// original platform's socket library, so that every failure keeps the
// message its code names.

#include <string>

#include "net/tcp.h"

namespace nim::net {

// Connects to host and port (each resolved address in turn), giving up on
// an address after timeout_ms. A host that resolves to nothing is
// `unresolved`; a connect that timed out has the error ETIMEDOUT.
ConnectResult ConnectTcpWithin(const std::string& host, int port, int timeout_ms);

// The bytes waiting to be read; -1 and the error when they cannot be
// counted.
long BytesWaiting(int fd, int* error);

// The original platform's socket error code (10022, 10054, 10061 ...) for a
// system error number; 0 for 0, and the number itself when it has none.
int SocketErrorCode(int error);

}  // namespace nim::net
