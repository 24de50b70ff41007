/*
 * Wraps the descriptors obtained from nim::net in owning objects and turns failures into
 * IOException. openSocket and ServerSocket::accept produce a Socket; sendAll and receiveAll loop
 * over partial transfers, and receiveAll goes through receive, where the optional deadline is
 * applied. A descriptor of -1 marks a closed or moved-from object, so closing again does nothing
 * and later sends and receives fail with EBADF.
 */
#include "trigger/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "net/tcp.h"
#include "net/tcp_client.h"
#include "trigger/exceptions.h"

namespace nim::trigger {

namespace {

[[noreturn]] void raiseSocketError(int line, int error) {
  throw IOException(kwep_source::kTransport, line, error, "");
}

// Takes the owner's field by reference, so that resetting it here stops a later close or
// destructor from closing a number the system may have reused.
void closeDescriptor(int& fd) {
  if (fd >= 0) {
    nim::net::CloseDescriptor(fd);
    fd = -1;
  }
}

// Connecting passes 1 as the lowest port; listening passes 0, which asks for a free one.
void checkPort(int port, int lowest, int line) {
  if (port < lowest || port > 65535) {
    throw IOException(kwep_source::kTransport, line, 0, "Invalid port: " + std::to_string(port));
  }
}

}  // namespace

Socket::~Socket() { close(); }

Socket::Socket(Socket&& other) noexcept
    : fd_(other.fd_), peer_port_(other.peer_port_), peer_address_(std::move(other.peer_address_)),
      has_deadline_(other.has_deadline_), deadline_(other.deadline_) {
  // The source gives up the descriptor, or both destructors would close it.
  other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Releases the current connection before its number is overwritten; the self-check keeps an
    // object from closing the descriptor it is about to keep.
    close();
    fd_ = other.fd_;
    peer_port_ = other.peer_port_;
    peer_address_ = std::move(other.peer_address_);
    has_deadline_ = other.has_deadline_;
    deadline_ = other.deadline_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::sendAll(const char* data, size_t size) {
  if (fd_ < 0) raiseSocketError(__LINE__, EBADF);
  size_t sent = 0;
  while (sent < size) {
    int error = 0;
    const long n = nim::net::SendSome(fd_, data + sent, size - sent, &error);
    if (n < 0) raiseSocketError(__LINE__, error);
    sent += static_cast<size_t>(n);
  }
}

void Socket::setDeadline(std::chrono::steady_clock::time_point deadline) {
  has_deadline_ = true;
  deadline_ = deadline;
}

void Socket::clearDeadline() { has_deadline_ = false; }

size_t Socket::receive(char* buffer, size_t size) {
  if (fd_ < 0) raiseSocketError(__LINE__, EBADF);
  // Without a deadline this loop is skipped and the receive below may block. With one, the time
  // left is worked out afresh on each pass, so interrupted waits do not extend it.
  while (has_deadline_) {
    using std::chrono::milliseconds;
    // The cast drops fractions, so 0.9 ms left counts as 0 and has expired.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw IOException(kwep_source::kTransport, __LINE__, ETIMEDOUT, "No answer from the peer in time");
    }
    // The cap, about 12 days in milliseconds, keeps the value within int; a later deadline simply
    // takes another pass.
    const int ready = nim::net::WaitReadable(fd_, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) raiseSocketError(__LINE__, errno);
  }
  int error = 0;
  const long n = nim::net::ReceiveSome(fd_, buffer, size, &error);
  if (n < 0) raiseSocketError(__LINE__, error);
  return static_cast<size_t>(n);
}

void Socket::receiveAll(char* data, size_t size) {
  size_t received = 0;
  while (received < size) {
    const size_t n = receive(data + received, size - received);
    // At least one byte was asked for, so 0 can only mean that the peer closed.
    if (n == 0) {
      throw IOException(kwep_source::kTransport, __LINE__, 0,
                        "Connection closed by peer after " + std::to_string(received) + " of " +
                            std::to_string(size) + " bytes");
    }
    received += n;
  }
}

bool Socket::peerClosed() const { return nim::net::PeerHasClosed(fd_); }

void Socket::shutdown() { nim::net::ShutdownDescriptor(fd_); }

void Socket::close() { closeDescriptor(fd_); }

namespace {

// The socket of a finished connect, or the exception that says why there
// is none.
Socket connectedSocket(const std::string& host_text, const nim::net::ConnectResult& connected) {
  // Checked before the descriptor, because a failed lookup is reported by text with error 0 and
  // not by a socket error number. The message is cut to the buffer if the host is very long.
  if (connected.unresolved) {
    char text[512];
    std::snprintf(text, sizeof text, "Non-existent host/domain: %s", host_text.c_str());
    throw IOException(kwep_source::kTransport, __LINE__, 0, text);
  }
  if (connected.fd < 0) raiseSocketError(__LINE__, connected.error);
  return Socket(connected.fd);
}

}  // namespace

Socket openSocket(const char* host, int port) {
  const std::string host_text = host != nullptr ? host : "";
  checkPort(port, 1, __LINE__);
  return connectedSocket(host_text, nim::net::ConnectTcp(host_text, port));
}

Socket openSocket(const char* host, int port, int connect_timeout_ms) {
  const std::string host_text = host != nullptr ? host : "";
  checkPort(port, 1, __LINE__);
  return connectedSocket(host_text, nim::net::ConnectTcpWithin(host_text, port, connect_timeout_ms));
}

ServerSocket::ServerSocket(int port, const char* bind_address) {
  checkPort(port, 0, __LINE__);
  const nim::net::ListenResult listening = nim::net::ListenTcp(port, bind_address);
  if (listening.bad_address) {
    throw IOException(kwep_source::kTransport, __LINE__, 0,
                      std::string("Invalid listening address: ") +
                          (bind_address != nullptr ? bind_address : ""));
  }
  if (listening.fd < 0) raiseSocketError(__LINE__, listening.error);
  fd_ = listening.fd;
  // Taken from the result and not from the argument, which may have been 0.
  local_port_ = listening.local_port;
}

ServerSocket::~ServerSocket() { close(); }

std::unique_ptr<Socket> ServerSocket::accept() {
  if (fd_ < 0) raiseSocketError(__LINE__, EBADF);
  int error = 0;
  int peer_port = 0;
  std::string peer_address;
  const int fd = nim::net::AcceptTcp(fd_, &error, &peer_port, &peer_address);
  if (fd < 0) raiseSocketError(__LINE__, error);
  return std::make_unique<Socket>(fd, peer_port, std::move(peer_address));
}

// Leaves fd_ unchanged, so the owning thread still has to close it.
void ServerSocket::shutdown() { nim::net::ShutdownDescriptor(fd_); }

void ServerSocket::close() { closeDescriptor(fd_); }

std::vector<std::string> resolveAddresses(const char* host) { return nim::net::ResolveAddresses(host); }

}  // namespace nim::trigger
