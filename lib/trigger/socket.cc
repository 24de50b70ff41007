#include "trigger/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "trigger/exceptions.h"

namespace {

[[noreturn]] void raiseSocketError(int line, int error) {
  throw IOException(kwep_source::kTransport, line, error, "");
}

std::string addressOf(const sockaddr* addr, socklen_t len) {
  char text[NI_MAXHOST] = {0};
  if (getnameinfo(addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return std::string();
  return text;
}

int portOf(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  return 0;
}

void closeDescriptor(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void shutdownDescriptor(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void checkPort(int port, int lowest, int line) {
  if (port < lowest || port > 65535) {
    throw IOException(kwep_source::kTransport, line, 0, "Invalid port: " + std::to_string(port));
  }
}

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

}  // namespace

Socket::~Socket() { close(); }

Socket::Socket(Socket&& other) noexcept
    : fd_(other.fd_), peer_port_(other.peer_port_), peer_address_(std::move(other.peer_address_)) {
  other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    peer_port_ = other.peer_port_;
    peer_address_ = std::move(other.peer_address_);
    other.fd_ = -1;
  }
  return *this;
}

void Socket::sendAll(const char* data, size_t size) {
  if (fd_ < 0) raiseSocketError(__LINE__, EBADF);
  size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL: a peer that went away is an error to report, not a
    // signal that ends the process.
    const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      raiseSocketError(__LINE__, errno);
    }
    sent += static_cast<size_t>(n);
  }
}

size_t Socket::receive(char* buffer, size_t size) {
  if (fd_ < 0) raiseSocketError(__LINE__, EBADF);
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) raiseSocketError(__LINE__, errno);
  }
}

void Socket::receiveAll(char* data, size_t size) {
  size_t received = 0;
  while (received < size) {
    const size_t n = receive(data + received, size - received);
    if (n == 0) {
      throw IOException(kwep_source::kTransport, __LINE__, 0,
                        "Connection closed by peer after " + std::to_string(received) + " of " +
                            std::to_string(size) + " bytes");
    }
    received += n;
  }
}

void Socket::shutdown() { shutdownDescriptor(fd_); }

void Socket::close() { closeDescriptor(fd_); }

Socket openSocket(const char* host, int port) {
  const std::string host_text = host != nullptr ? host : "";
  checkPort(port, 1, __LINE__);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  AddrInfoList addresses;
  const std::string service = std::to_string(port);
  if (host_text.empty() ||
      getaddrinfo(host_text.c_str(), service.c_str(), &hints, &addresses.head) != 0) {
    char text[512];
    std::snprintf(text, sizeof text, "Non-existent host/domain: %s", host_text.c_str());
    throw IOException(kwep_source::kTransport, __LINE__, 0, text);
  }
  int last_error = ECONNREFUSED;
  for (const addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return Socket(fd);
    last_error = errno;
    ::close(fd);
  }
  raiseSocketError(__LINE__, last_error);
}

ServerSocket::ServerSocket(int port, const char* bind_address) {
  checkPort(port, 0, __LINE__);
  addrinfo hints{};
  hints.ai_family = bind_address != nullptr ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  AddrInfoList addresses;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(bind_address, service.c_str(), &hints, &addresses.head);
  if (rc != 0 || addresses.head == nullptr) {
    throw IOException(kwep_source::kTransport, __LINE__, 0,
                      std::string("Invalid listening address: ") +
                          (bind_address != nullptr ? bind_address : ""));
  }
  const addrinfo* a = addresses.head;
  fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (fd_ < 0) raiseSocketError(__LINE__, errno);
  // A restarted listener must not wait for the previous one's connections
  // to leave TIME_WAIT.
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd_, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd_, 5) != 0) {
    const int error = errno;
    close();
    raiseSocketError(__LINE__, error);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const int error = errno;
    close();
    raiseSocketError(__LINE__, error);
  }
  local_port_ = portOf(reinterpret_cast<const sockaddr*>(&bound));
}

ServerSocket::~ServerSocket() { close(); }

std::unique_ptr<Socket> ServerSocket::accept() {
  if (fd_ < 0) raiseSocketError(__LINE__, EBADF);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      const auto* address = reinterpret_cast<const sockaddr*>(&peer);
      return std::make_unique<Socket>(fd, portOf(address), addressOf(address, len));
    }
    if (errno != EINTR && errno != ECONNABORTED) raiseSocketError(__LINE__, errno);
  }
}

void ServerSocket::shutdown() { shutdownDescriptor(fd_); }

void ServerSocket::close() { closeDescriptor(fd_); }

std::vector<std::string> resolveAddresses(const char* host) {
  std::vector<std::string> out;
  if (host == nullptr || *host == '\0') return out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const std::string text = addressOf(a->ai_addr, a->ai_addrlen);
    if (!text.empty()) out.push_back(text);
  }
  freeaddrinfo(found);
  return out;
}
