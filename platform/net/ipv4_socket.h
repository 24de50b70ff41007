#pragma once
// IPv4 names and stream sockets as a client that binds its own local port
// needs them: the host-name lookups of the old socket layer (first address,
// official name, reverse lookup), a socket made and bound before it
// connects, and the socket's own and peer addresses. Addresses are held in
// network byte order, ports in host order; errors are the system's numbers.
#include <cstdint>
#include <string>
#include <vector>

namespace nim::net {

// The machine's host name, at most 64 characters; empty when unreadable.
std::string LocalHostName();

enum class LookupStatus { kOk, kUnknownHost, kNotIPv4 };

struct HostAddress {
  LookupStatus status = LookupStatus::kUnknownHost;
  uint32_t address = 0;        // the first IPv4 address, network order
  std::string official_name;   // the canonical name the resolver gave
};

// Resolves a host name (or a dotted address) to its first IPv4 address.
HostAddress LookupHost(const char* name);
// Every IPv4 address of a host name (or a dotted address), in the
// resolver's order; empty when it has none.
std::vector<uint32_t> LookupHostAddresses(const char* name);
// The name of an IPv4 address (network order); false when it has none.
bool LookupAddressName(uint32_t address, std::string* name, int* error);
// A dotted IPv4 address in network order, as inet_addr reads it; 0xFFFFFFFF
// for text that is not one.
uint32_t ParseDottedAddress(const char* text);
// The four bytes of an address in network order, dotted.
std::string DottedAddress(uint32_t address);

// A new TCP socket; -1 with the error when none can be made.
int NewTcpSocket(int* error);
// Lets a stream socket bind a local port whose only holders are closed
// connections waiting out TIME_WAIT (and connections of sockets that allow
// the same); a listener on the port still refuses it. 0 or the system error.
int AllowLocalPortReuse(int fd);
// Binds the socket to address:port; 0 or the system error.
int BindIPv4(int fd, uint32_t address, int port);
// Makes a bound socket listen, with at most `backlog` connections waiting
// to be accepted; 0 or the system error. Without AllowLocalPortReuse, a port
// that closed connections still hold in TIME_WAIT is not taken.
int StartListening(int fd, int backlog);
// True for the error of a port that another socket holds.
bool IsAddressInUse(int error);
// True for a connect refused because the local address and port already
// carry a connection to the same peer (a live one, or a closed one in
// TIME_WAIT that cannot be taken over): another local port may succeed.
bool IsLocalPortTakenForPeer(int error);
// Connects the socket, waiting for the handshake at most timeout_ms; 0 or
// the system error (ETIMEDOUT when the peer never answered). The socket's
// blocking mode is as it was before.
int ConnectIPv4(int fd, uint32_t address, int port, long timeout_ms);
// The socket's own and its peer's address; 0 or the system error.
int SocketLocalAddress(int fd, uint32_t* address, int* port);
int SocketPeerAddress(int fd, uint32_t* address, int* port);

// The family number of IPv4 socket addresses.
constexpr uint16_t kIPv4Family = 2;

// The loopback address in network order.
uint32_t LoopbackIPv4();

// Descriptors this process holds open (for leak checks).
int OpenDescriptorCount();

}  // namespace nim::net
