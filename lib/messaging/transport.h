#pragma once
// The transport beneath connect: client sockets bound to the next port of
// the configured range before they connect, and RPC client handles made on
// them, by host name (with a one-entry cache of the last name resolved) or
// by address, the server's port taken from its port mapper.
#include <rpc/rpc.h>

#include <cstdint>
#include <functional>
#include <string>

#include "messaging/fennor.h"
#include "net/ipv4_socket.h"

namespace nim::fennor {

// Binds the socket to the next free port of the range, on the address given
// (any local address when null); the port bound is written back into the
// address. 0, or -1 when no port of the range could be bound or the
// address is not IPv4. When every port of the range is taken, the calling
// thread's error detail (error_table.h) and the API log say "no free local
// port in <start>-<end>".
int bind_reserved_port(int socket, FenlibEventAddress* address);

// Why the last handle creation of this thread failed: the transport's
// creation status (13 unknown host, 12 system error, 17 unknown protocol,
// 15 program not registered) and the system error.
struct CreationError {
  int status = 0;
  int error = 0;
};
CreationError LastCreationError();

// A TCP (the only protocol the program is served on) client handle for
// program and version on the named host, with a 25-second time-out; null
// on failure, the reason in LastCreationError(). Its socket may take a port
// whose only holder is a closed connection in TIME_WAIT; a port the connect
// refuses because it already carries a connection to this server is passed
// over for the next one of the range.
CLIENT* create_client_handle(const char* host, rpcprog_t program, rpcvers_t version, const char* protocol);
// The same for an IPv4 address in network order, without the cache.
CLIENT* create_client_by_address(uint32_t address, rpcprog_t program, rpcvers_t version);

// This host's name, read once and kept (at most 64 characters; empty when
// unreadable), and the first IPv4 address of a name through the same
// resolution as the handles (the test seam when set), without the cache.
const std::string& CachedHostName();
net::HostAddress ResolveName(const char* name);

// The first IPv4 addresses of this host's name and of "localhost" (0 for a
// name that does not resolve), resolved through ResolveName by the first
// caller and kept for the process: the local-server check of every connect
// compares with them, and a slow resolver is asked once.
struct OwnAddresses {
  uint32_t host_name = 0;
  uint32_t localhost = 0;
};
OwnAddresses CachedOwnAddresses();

// The port the port mapper is asked on: NIMBREL_PORTMAPPER_PORT when set
// to a port number, else 111.
int PortMapperPort();

// Test seams. The client port range (the settings' range until set), the
// name resolution behind the host cache, and the cache itself (with the
// kept own addresses).
void SetClientPortRange(int start_port, int end_port);
void SetHostResolver(std::function<net::HostAddress(const char*)> resolver);
void ClearHostCache();

}  // namespace nim::fennor
