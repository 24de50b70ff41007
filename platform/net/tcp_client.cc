/*
 * Opens TCP connections with a time limit, counts unread bytes and translates system error numbers
 * to the 100xx socket codes. ConnectTcpWithin resolves the host and passes each address to
 * ConnectOne, which connects in non-blocking mode, waits with poll and hands back a blocking
 * descriptor that the caller then owns. Errors travel as plain errno values; SocketErrorCode is a
 * separate step for callers that need the other numbering.
 */
#include "net/tcp_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/socket_address.h"

namespace nim::net {
namespace {

// One address: 0 with the descriptor connected and blocking again, or the
// error.
int ConnectOne(const addrinfo* a, int timeout_ms, int* fd_out) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below can bound
  // the wait.
  const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
  if (fd < 0) return errno;
  int rc;
  do {
    rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  int error = rc == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      error = ETIMEDOUT;
    } else if (ready < 0) {
      error = errno;
    } else {
      // A socket turns writable when the connect fails as well as when it succeeds; SO_ERROR tells
      // which, with 0 for success.
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
  }
  if (error == 0) {
    // Only O_NONBLOCK is cleared and the other status flags are kept. If this fails, the connected
    // socket is given up like a failed connect.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error != 0) {
    ::close(fd);
    return error;
  }
  *fd_out = fd;
  return 0;
}

}  // namespace

// The limit applies per address: with three unresponsive addresses and timeout_ms 1000, the call
// can take about three seconds. When all fail, the last address's error is returned.
ConnectResult ConnectTcpWithin(const std::string& host, int port, int timeout_ms) {
  ConnectResult result;
  AddrInfoList addresses;
  if (!ResolveStream(host, port, &addresses)) {
    result.unresolved = true;
    // Unlike ConnectTcp, an unresolved host also carries an error, which SocketErrorCode turns
    // into 10049.
    result.error = EADDRNOTAVAIL;
    return result;
  }
  result.error = ECONNREFUSED;
  for (const addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
    int fd = -1;
    result.error = ConnectOne(a, timeout_ms, &fd);
    if (result.error == 0) {
      result.fd = fd;
      return result;
    }
  }
  return result;
}

long BytesWaiting(int fd, int* error) {
  int count = 0;
  if (::ioctl(fd, FIONREAD, &count) != 0) {
    *error = errno;
    return -1;
  }
  *error = 0;
  return count;
}

// EWOULDBLOCK has no case of its own because on Linux it equals EAGAIN, and a duplicate label
// would not compile.
int SocketErrorCode(int error) {
  switch (error) {
    case 0:
      return 0;
    case EINTR:
      return 10004;
    case EINVAL:
      return 10022;
    case EMFILE:
    case ENFILE:
      return 10024;
    case EAGAIN:
      return 10035;
    case EINPROGRESS:
    case EALREADY:
      return 10036;
    case ENOTSOCK:
    case EBADF:
      return 10038;
    case EMSGSIZE:
      return 10040;
    case EPROTOTYPE:
      return 10041;
    case EPROTONOSUPPORT:
      return 10043;
    case ESOCKTNOSUPPORT:
      return 10044;
    case EOPNOTSUPP:
      return 10045;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
      return 10054;
    case ENOBUFS:
    case ENOMEM:
      return 10055;
    case ENOTCONN:
      return 10057;
    case EPIPE:
    case ESHUTDOWN:
      return 10058;
    case ETIMEDOUT:
      return 10060;
    case ECONNREFUSED:
      return 10061;
    case EHOSTUNREACH:
      return 10065;
    default:
      return error;
  }
}

}  // namespace nim::net
