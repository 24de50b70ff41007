#pragma once
// TCP connections at the level of the system's descriptors. Every function
// answers the system error number (0 on success) instead of raising, so that
// each protocol library raises its own exceptions on top.

#include <cstddef>
#include <string>
#include <vector>

namespace nim::net {

// The numeric addresses a host name or address resolves to (getaddrinfo);
// empty when it resolves to none.
std::vector<std::string> ResolveAddresses(const char* host);

// Outcome of a connect: `fd` is -1 and `error` set when it failed;
// `unresolved` when the host named no address at all.
struct ConnectResult {
  int fd = -1;
  int error = 0;
  bool unresolved = false;
};

// Connects to host and port, trying each resolved address in turn.
ConnectResult ConnectTcp(const std::string& host, int port);

// Outcome of a listen: `bad_address` when the bind address is not a numeric
// address; else `fd` and the port actually bound, or `error`.
struct ListenResult {
  int fd = -1;
  int error = 0;
  bool bad_address = false;
  int local_port = 0;
};

// Listens on the port (0: a free one) of a numeric address; null listens on
// every IPv4 address.
ListenResult ListenTcp(int port, const char* bind_address, int backlog = 5);

// Waits for a connection; -1 and the error when accept fails (interrupted
// and aborted accepts are retried). Gives the peer's port and address.
int AcceptTcp(int listener, int* error, int* peer_port, std::string* peer_address);

// Sends some bytes without raising SIGPIPE; the count, or -1 and the error.
long SendSome(int fd, const char* data, std::size_t size, int* error);
// Receives at most size bytes; 0 when the peer closed, -1 and the error.
long ReceiveSome(int fd, char* buffer, std::size_t size, int* error);

// Waits until the descriptor has something to read: above 0 when it has, 0
// when the time ran out, below 0 on an error.
int WaitReadable(int fd, int timeout_ms);

// Without waiting: whether the peer of a connected socket has closed it or
// it broke (a connection reset). Bytes the peer sent and nobody read yet
// are not a close.
bool PeerHasClosed(int fd);

// Bounds each receive on the socket; false when the system refuses.
bool SetReceiveTimeout(int fd, int seconds);

// True when a TCP socket can be bound to the loopback port just now.
bool LoopbackPortBindable(int port);

// Ends both directions without releasing the descriptor.
void ShutdownDescriptor(int fd);
void CloseDescriptor(int fd);

// Two connected stream sockets of this process (for tests and fuzzing):
// false when they cannot be made.
bool MakeSocketPair(int fds[2], bool non_blocking);

}  // namespace nim::net
