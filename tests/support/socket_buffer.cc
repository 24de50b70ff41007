/*
 * Lets a test find a UDP socket opened by other code in its process and read or change that
 * socket's receive buffer.
 */
#include "support/socket_buffer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace nim::test {

int OwnUdpSocketOnPort(int port) {
  std::error_code error;
  // With the error code, an unreadable folder gives an empty loop and so -1, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    int type = 0;
    socklen_t type_length = sizeof type;
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    // The type is checked first, since a TCP socket may be bound to the same port number;
    // descriptors that are not sockets fail this call and are passed over.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 && type == SOCK_DGRAM &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0 && bound.sin_family == AF_INET &&
        ntohs(bound.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

int ReceiveBufferOf(int fd) {
  int granted = 0;
  socklen_t length = sizeof granted;
  return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 ? granted : -1;
}

bool AskReceiveBuffer(int fd, int bytes) {
  return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

}  // namespace nim::test
