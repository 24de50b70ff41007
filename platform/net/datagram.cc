/*
 * Wraps the datagram socket calls so that errno reaches the caller as a return value or through an
 * optional pointer. Sending and receiving ask for no waiting on each call, so they return at once
 * even on a descriptor left in blocking mode, and they repeat only after a signal interruption.
 */
#include "net/datagram.h"

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace nim::net {

int NewUdpSocket(int* error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && error != nullptr) *error = errno;
  return fd;
}

int SetNonBlocking(int fd) {
  // The current flags are read first because F_SETFL replaces them all; setting O_NONBLOCK alone
  // would clear the others.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : errno;
}

int SetBufferSizes(int fd, int send_bytes, int receive_bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes) != 0) return errno;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes) != 0) return errno;
  return 0;
}

long ReceiveDatagram(int fd, void* buffer, size_t size, int* error) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    // Zero is a valid result: an empty datagram, not the end of a stream.
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (error != nullptr) *error = errno;
    return -1;
  }
}

long ReceiveDatagramFrom(int fd, void* buffer, size_t size, uint32_t* address, int* port, int* error) {
  for (;;) {
    sockaddr_in from{};
    // The call overwrites the length, so it is set afresh for each attempt.
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (n >= 0) {
      if (address != nullptr) *address = from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
      if (port != nullptr) *port = from.sin_family == AF_INET ? ntohs(from.sin_port) : 0;
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    if (error != nullptr) *error = errno;
    return -1;
  }
}

int DroppedDatagrams(int fd, uint32_t* count) {
  uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof memory;
  // The length comes back as the bytes filled. The drop count is field 8 of four bytes each, so 32
  // bytes end just before it and 36 include it.
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0) return errno;
  // An older system that fills fewer fields does not know the count.
  if (length <= SK_MEMINFO_DROPS * sizeof memory[0]) return ENOPROTOOPT;
  *count = memory[SK_MEMINFO_DROPS];
  return 0;
}

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS; }

long SendDatagram(int fd, uint32_t address, int port, const void* data, size_t size, int* error) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  // Only the port is converted; the address already comes in network order.
  to.sin_port = htons(static_cast<uint16_t>(port));
  for (;;) {
    const ssize_t n = ::sendto(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (error != nullptr) *error = errno;
    return -1;
  }
}

}  // namespace nim::net
