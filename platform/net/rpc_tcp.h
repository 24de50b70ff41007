#pragma once
// ONC RPC over TCP on a socket the caller made, bound and connected itself
// (libtirpc would otherwise pick and bind the port), and the port mapper's
// GETPORT asked over TCP on a port the caller names.
#include <rpc/rpc.h>

#include <cstdint>

namespace nim::net {

// A client handle on the connected socket fd (peer address in network
// order, port in host order); the handle closes the socket when destroyed.
// Null when no handle can be made; the socket then stays the caller's.
// The handle's time-out (SetRpcCallTimeout; without one, the time-out the
// call passes) bounds each call as a whole: the send, the wait for the
// reply, a reply that trickles in, and replies of other transaction ids,
// which are read past. A call past it fails with RPC_TIMEDOUT. A call
// whose request went out only in part leaves the connection unusable: the
// calls after it fail with RPC_CANTSEND.
CLIENT* RpcClientOnSocket(int fd, uint32_t address, int port, rpcprog_t program, rpcvers_t version);

// Sets the handle's own call time-out.
void SetRpcCallTimeout(CLIENT* client, long milliseconds);

struct PortLookup {
  bool answered = false;  // false: the port mapper could not be asked
  int port = 0;           // 0: the program and version are not registered
};

// Asks the port mapper at address:mapper_port (program 100000 version 2,
// PMAPPROC_GETPORT) for the TCP port of program and version; the connect
// and the call are each bounded by timeout_ms.
PortLookup PortMapperGetPort(uint32_t address, int mapper_port, rpcprog_t program, rpcvers_t version,
                             long timeout_ms);

// The port mapper's well-known port.
constexpr int kPortMapperPort = 111;

}  // namespace nim::net
