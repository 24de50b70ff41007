#pragma once
// TCP sockets of the trigger protocol: the client connection to a trigger
// agent and the listening side on which drivers (and the agent stand-in)
// accept connections. Failures raise IOException with file "windows" and the
// socket error number.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace nim::trigger {

// One connected TCP socket, owned: closed by close() or the destructor.
// One thread uses a Socket at a time; shutdown() is the exception: another
// thread may call it to wake the owner from a blocking receive.
class Socket {
 public:
  Socket() = default;
  // Adopts a connected descriptor.
  explicit Socket(int fd, int peer_port = 0, std::string peer_address = {})
      : fd_(fd), peer_port_(peer_port), peer_address_(std::move(peer_address)) {}
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends every byte, continuing partial sends.
  void sendAll(const char* data, size_t size);
  // Receives exactly size bytes; a peer that closes first raises
  // IOException (error 0) instead of leaving the caller waiting.
  void receiveAll(char* data, size_t size);
  // One receive of at most size bytes; 0 when the peer closed.
  size_t receive(char* buffer, size_t size);

  // Until clearDeadline, every receive waits no later than `deadline`: a
  // peer that is silent, or trickles its bytes, past it raises IOException
  // with error ETIMEDOUT.
  void setDeadline(std::chrono::steady_clock::time_point deadline);
  void clearDeadline();

  // Ends both directions without releasing the descriptor, so that a thread
  // blocked in receive returns.
  void shutdown();
  void close();
  bool isOpen() const { return fd_ >= 0; }
  // Without waiting: whether the peer closed the connection (or it broke).
  bool peerClosed() const;
  // The peer's port for an accepted socket, else 0.
  int peerPort() const { return peer_port_; }
  // The peer's numeric address for an accepted socket, else empty.
  const std::string& peerAddress() const { return peer_address_; }

 private:
  int fd_ = -1;
  int peer_port_ = 0;
  std::string peer_address_;
  bool has_deadline_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};

// The numeric addresses a host name or address resolves to (getaddrinfo);
// empty when it resolves to none.
std::vector<std::string> resolveAddresses(const char* host);

// Connects to host and port. The host is resolved with getaddrinfo, so a
// dotted address, an IPv6 address and any name (one that begins with a
// digit too) work; each resolved address is tried in turn. A port outside
// 1..65535 raises rather than wrapping to another port.
Socket openSocket(const char* host, int port);
// The same, giving up on each address after connect_timeout_ms; a connect
// that ran out of time raises IOException with error ETIMEDOUT.
Socket openSocket(const char* host, int port, int connect_timeout_ms);

// A listening TCP socket (backlog 5). Owned by one thread, except that
// shutdown() may come from another to wake a blocked accept.
class ServerSocket {
 public:
  // Listens on the port (0: a free one, see localPort) of bind_address, a
  // numeric address; null listens on every IPv4 address.
  explicit ServerSocket(int port, const char* bind_address = nullptr);
  ~ServerSocket();
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Waits for the next connection; raises IOException when the socket was
  // shut down or accept fails.
  std::unique_ptr<Socket> accept();
  int localPort() const { return local_port_; }
  void shutdown();
  void close();

 private:
  int fd_ = -1;
  int local_port_ = 0;
};

}  // namespace nim::trigger
