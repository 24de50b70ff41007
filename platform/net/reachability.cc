/*
 * Decides whether an IPv4 host answers, using an ICMP echo, a TCP connect or no probe at all.
 * IsReachable picks the probe from the options; ParseReachabilityMode and ResolveIPv4 turn text
 * into the mode and address it takes. Both probes open their own socket, held by a ScopedFd, and
 * bound their waits with WaitReady, so calls share no state. Addresses stay in network order
 * throughout, while ports are in host order until MakeAddress converts them.
 */
#include "net/reachability.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "text/ascii_case.h"

namespace nim::net {
namespace {

// Counts the bytes after the 8-byte ICMP header, so a request is 72 bytes long.
constexpr size_t kEchoPayload = 64;

// Closes the descriptor on every way out.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by then it may belong to another socket.
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  return sa;
}

// Waits for the descriptor to become ready for `events`; false on time-out.
bool WaitReady(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc < 0 && errno == EINTR) continue;
    // poll also returns above zero for an error or hang-up, so callers must still check the
    // outcome with recv or SO_ERROR.
    return rc > 0;
  }
}

}  // namespace

bool ParseReachabilityMode(const std::string& text, ReachabilityMode* mode) {
  if (text::IEquals(text, "icmp")) {
    *mode = ReachabilityMode::kIcmpThenTcp;
  } else if (text::IEquals(text, "tcp")) {
    *mode = ReachabilityMode::kTcp;
  } else if (text::IEquals(text, "off")) {
    *mode = ReachabilityMode::kOff;
  } else {
    return false;
  }
  return true;
}

bool ResolveIPv4(const std::string& host, uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  uint32_t last = 0;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    last = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
  }
  ::freeaddrinfo(list);
  if (last == 0 || last == INADDR_NONE) return false;
  *address = last;
  return true;
}

EchoResult IcmpEcho(uint32_t address, int attempts, std::chrono::milliseconds timeout) {
  ScopedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (fd.get() < 0) {
    return (errno == EACCES || errno == EPERM || errno == EPROTONOSUPPORT) ? EchoResult::kUnavailable
                                                                            : EchoResult::kError;
  }
  const sockaddr_in to = MakeAddress(address, 0);
  // Sends nothing: it fixes the peer, so send needs no address and ICMP errors come back through
  // errno.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return EchoResult::kError;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // The kernel fills in the identifier and the checksum of a ping socket.
    unsigned char request[sizeof(icmphdr) + kEchoPayload];
    std::memset(request, 0xAA, sizeof request);
    icmphdr header{};
    header.type = ICMP_ECHO;
    header.un.echo.sequence = htons(static_cast<uint16_t>(attempt));
    std::memcpy(request, &header, sizeof header);
    if (::send(fd.get(), request, sizeof request, 0) < 0) return EchoResult::kError;
    // The deadline is fixed per attempt, so unrelated packets cannot extend it: with 1000 ms, one
    // arriving after 400 ms leaves 600 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A negative time-out would make poll wait forever, so an expired deadline ends the attempt
      // first.
      if (left.count() <= 0 || !WaitReady(fd.get(), POLLIN, left)) break;
      unsigned char reply[sizeof(icmphdr) + kEchoPayload + 64];
      const ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return EchoResult::kError;  // an ICMP error such as host unreachable
      }
      icmphdr got{};
      if (static_cast<size_t>(n) < sizeof got) continue;
      std::memcpy(&got, reply, sizeof got);
      // A late reply to attempt 1 that arrives during attempt 2 carries sequence 1 and is passed
      // over.
      if (got.type == ICMP_ECHOREPLY && ntohs(got.un.echo.sequence) == attempt) return EchoResult::kReply;
    }
  }
  return EchoResult::kTimedOut;
}

bool TcpConnects(uint32_t address, uint16_t port, std::chrono::milliseconds timeout) {
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  const sockaddr_in to = MakeAddress(address, port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINPROGRESS || !WaitReady(fd.get(), POLLOUT, timeout)) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // A refused connection also makes the socket writable; only a pending error of 0 means it
  // opened.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool IsReachable(uint32_t address, uint16_t port, const ReachabilityOptions& options) {
  switch (options.mode) {
    case ReachabilityMode::kOff:
      return true;
    case ReachabilityMode::kIcmpThenTcp:
      // Any result but a reply, errors included, falls through to TCP; with the default options
      // that takes up to about 3 + 3 seconds.
      if (IcmpEcho(address, options.echo_attempts, options.echo_timeout) == EchoResult::kReply) return true;
      return TcpConnects(address, port, options.connect_timeout);
    case ReachabilityMode::kTcp:
      return TcpConnects(address, port, options.connect_timeout);
  }
  return false;
}

}  // namespace nim::net
