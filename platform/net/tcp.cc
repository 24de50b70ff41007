/*
 * Wraps the socket calls that open, accept, probe and close TCP connections, reporting failures in
 * return values and out parameters instead of exceptions. ConnectTcp and ListenTcp turn a host or
 * address into a descriptor, and AcceptTcp draws further descriptors from a listening one; the
 * caller owns them and releases them with CloseDescriptor. SendSome and ReceiveSome move one chunk
 * per call, so a caller with a whole message loops over them. No state is kept here between calls:
 * what persists belongs to the kernel's socket.
 */
#include "net/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/socket_address.h"

namespace nim::net {
namespace {

// NI_NUMERICHOST formats the address itself, so no reverse name lookup can delay the caller. A
// failure gives an empty string.
std::string AddressOf(const sockaddr* addr, socklen_t len) {
  char text[NI_MAXHOST] = {0};
  if (getnameinfo(addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return std::string();
  return text;
}

int PortOf(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  return 0;
}

}  // namespace

std::vector<std::string> ResolveAddresses(const char* host) {
  std::vector<std::string> out;
  if (host == nullptr || *host == '\0') return out;
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once per type, and the result
  // would hold duplicates.
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList found;
  if (getaddrinfo(host, nullptr, &hints, &found.head) != 0) return out;
  for (addrinfo* a = found.head; a != nullptr; a = a->ai_next) {
    const std::string text = AddressOf(a->ai_addr, a->ai_addrlen);
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

ConnectResult ConnectTcp(const std::string& host, int port) {
  ConnectResult result;
  AddrInfoList addresses;
  if (!ResolveStream(host, port, &addresses)) {
    result.unresolved = true;
    return result;
  }
  // Each failed attempt overwrites this, so after several addresses the caller sees the error of
  // the last one tried.
  result.error = ECONNREFUSED;
  for (const addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      result.error = errno;
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      result.fd = fd;
      result.error = 0;
      return result;
    }
    // Saved before close, which may change errno.
    result.error = errno;
    ::close(fd);
  }
  return result;
}

ListenResult ListenTcp(int port, const char* bind_address, int backlog) {
  ListenResult result;
  addrinfo hints{};
  // With a null address, AF_INET and AI_PASSIVE together yield 0.0.0.0. A given address may be
  // IPv4 or IPv6, and AI_NUMERICHOST makes a host name fail as bad_address instead of being looked
  // up.
  hints.ai_family = bind_address != nullptr ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  AddrInfoList addresses;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(bind_address, service.c_str(), &hints, &addresses.head);
  if (rc != 0 || addresses.head == nullptr) {
    result.bad_address = true;
    return result;
  }
  const addrinfo* a = addresses.head;
  const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  // A restarted listener must not wait for the previous one's connections
  // to leave TIME_WAIT.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // The order matters: getsockname runs last because, for port 0, the kernel has picked the real
  // port only once the socket is bound. The first failing call stops the chain, so errno is still
  // its own.
  if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    result.error = errno;
    ::close(fd);
    return result;
  }
  result.fd = fd;
  result.local_port = PortOf(reinterpret_cast<const sockaddr*>(&bound));
  return result;
}

// On success only the peer's port and address are written, on failure only the error; the other
// outputs keep their old values.
int AcceptTcp(int listener, int* error, int* peer_port, std::string* peer_address) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      const auto* address = reinterpret_cast<const sockaddr*>(&peer);
      *peer_port = PortOf(address);
      *peer_address = AddressOf(address, len);
      return fd;
    }
    if (errno != EINTR && errno != ECONNABORTED) {
      *error = errno;
      return -1;
    }
  }
}

// The count can be less than size, for instance 4000 of 10000 bytes; the caller sends the rest
// itself.
long SendSome(int fd, const char* data, std::size_t size, int* error) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is an error to report, not a
    // signal that ends the process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) {
      *error = errno;
      return -1;
    }
  }
}

// Once a limit set by SetReceiveTimeout runs out, this returns -1 with EAGAIN.
long ReceiveSome(int fd, char* buffer, std::size_t size, int* error) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) {
      *error = errno;
      return -1;
    }
  }
}

// poll also reports hangups and socket errors unasked, so a positive answer can mean that the next
// receive returns 0 or fails.
int WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms);
}

// A negative descriptor counts as closed, while a failing poll counts as not closed. The hangup
// flags decide first; the peek settles the case where poll reports only readable.
bool PeerHasClosed(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  if ((p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) return true;
  char byte = 0;
  // MSG_PEEK leaves the byte for the real reader, and MSG_DONTWAIT keeps a blocking socket from
  // waiting here.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Zero seconds removes the limit, so receives wait indefinitely again.
bool SetReceiveTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// SO_REUSEADDR is left unset, unlike in ListenTcp, so a port with connections in TIME_WAIT counts
// as taken. The probe socket is closed before returning, so the answer reserves nothing.
bool LoopbackPortBindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The descriptor number stays taken until CloseDescriptor, so it cannot be reused for another file
// while some thread still holds it.
void ShutdownDescriptor(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void CloseDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

bool MakeSocketPair(int fds[2], bool non_blocking) {
  const int type = SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0);
  return ::socketpair(AF_UNIX, type, 0, fds) == 0;
}

}  // namespace nim::net
