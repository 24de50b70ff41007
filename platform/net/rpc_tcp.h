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
// Calls on one handle are serialised. The handle's time-out
// (SetRpcCallTimeout; without one, the time-out the call passes) bounds the
// wait for another thread's call on the same handle: a call that does not
// get its turn within it fails with RPC_TIMEDOUT and leaves the handle as
// it was. Once the call has its turn, the time-out bounds it anew as a
// whole: the send, the wait for the reply, a reply that trickles in, and
// replies of other transaction ids, which are read past. A call past it
// fails with RPC_TIMEDOUT. A call therefore ends within twice the
// time-out, and a turn that came late never cuts its reply short. Replies may come in fragments of any length, empty ones
// included; bytes of a reply's record after the decoded reply are read
// past.
// A call that leaves the stream at a place the client cannot know breaks
// the connection: a request sent in part, a time-out or read error after
// the request went out, a reply's record that does not end within a short
// while of the reply (its answer still stands). Every call after it fails
// at once with RPC_CANTSEND, and the owner makes a new connection. A reply
// shorter than its layout fails with RPC_CANTDECODERES and leaves the
// connection usable.
CLIENT* RpcClientOnSocket(int fd, uint32_t address, int port, rpcprog_t program, rpcvers_t version);

// Sets the handle's own call time-out.
void SetRpcCallTimeout(CLIENT* client, long milliseconds);

// Whether a failed call has broken the handle's connection.
bool RpcClientBroken(CLIENT* client);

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
