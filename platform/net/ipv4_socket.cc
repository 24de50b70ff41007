/*
 * Covers the life of an IPv4 client or listening socket, from name lookup through binding,
 * connecting and listening to reading back its addresses. The lookups go through the system
 * resolver and reduce its list to IPv4 entries, while the socket calls return 0 or an errno value.
 * Descriptors remain the caller's to close, also after a failed bind or connect.
 */
#include "net/ipv4_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/socket_address.h"

// The header spells the number out so that its users need no system socket header; the build stops
// if the two ever differ.
static_assert(AF_INET == nim::net::kIPv4Family);

namespace nim::net {

namespace {

// Serves both address queries. A socket of another family is refused, since its address would not
// fit the IPv4 layout, and the outputs are left untouched on failure.
int AddressOf(int fd, bool peer, uint32_t* address, int* port) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  if (rc != 0) return errno;
  if (a.sin_family != AF_INET) return EAFNOSUPPORT;
  if (address != nullptr) *address = a.sin_addr.s_addr;
  if (port != nullptr) *port = ntohs(a.sin_port);
  return 0;
}

}  // namespace

std::string LocalHostName() {
  char name[256] = {};
  // The last byte is held back and stays zero, so a name cut to fit is still terminated.
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  std::string result(name);
  if (result.size() > 64) result.resize(64);
  return result;
}

HostAddress LookupHost(const char* name) {
  HostAddress result;
  if (name == nullptr || *name == '\0') return result;
  addrinfo hints{};
  // Asking for any family is what tells a host with only IPv6 addresses (kNotIPv4) from one that
  // does not resolve (kUnknownHost); an IPv4-only query would fail for both.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return result;
  result.status = LookupStatus::kNotIPv4;
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    result.status = LookupStatus::kOk;
    result.address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    break;
  }
  // The resolver puts the canonical name on the first entry only, so it is read from there and not
  // from the entry that matched. It is filled in for kNotIPv4 as well.
  if (list->ai_canonname != nullptr) result.official_name = list->ai_canonname;
  freeaddrinfo(list);
  return result;
}

std::vector<uint32_t> LookupHostAddresses(const char* name) {
  std::vector<uint32_t> addresses;
  if (name == nullptr || *name == '\0') return addresses;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return addresses;
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    // Repeats are dropped and the first place is kept: A, B, A becomes A, B.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
  }
  freeaddrinfo(list);
  return addresses;
}

bool LookupAddressName(uint32_t address, std::string* name, int* error) {
  sockaddr_in a = MakeAddress(address, 0);
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD turns a missing name into a failure; without it the dotted address would come back
  // as if it were the name.
  const int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0,
                             NI_NAMEREQD);
  if (rc != 0) {
    // The resolver has its own error codes; errno holds the cause only for EAI_SYSTEM.
    if (error != nullptr) *error = rc == EAI_SYSTEM ? errno : rc;
    return false;
  }
  *name = host;
  return true;
}

uint32_t ParseDottedAddress(const char* text) { return text == nullptr ? INADDR_NONE : inet_addr(text); }

std::string DottedAddress(uint32_t address) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

int NewTcpSocket(int* error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && error != nullptr) *error = errno;
  return fd;
}

int BindIPv4(int fd, uint32_t address, int port) {
  sockaddr_in a = MakeAddress(address, port);
  return bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

int StartListening(int fd, int backlog) { return listen(fd, backlog) == 0 ? 0 : errno; }

// Has to come before the bind, which is when the system looks at the option.
int AllowLocalPortReuse(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

bool IsAddressInUse(int error) { return error == EADDRINUSE; }

bool IsLocalPortTakenForPeer(int error) { return error == EADDRNOTAVAIL || error == EADDRINUSE; }

// Makes the socket non-blocking so that connect returns at once, waits for it to become writable
// until the deadline, then puts the old flags back.
int ConnectIPv4(int fd, uint32_t address, int port, long timeout_ms) {
  const sockaddr_in a = MakeAddress(address, port);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) error = errno;
  // An interrupted connect goes on in the background: it is waited for
  // like one in progress, never started again.
  if (error == EINPROGRESS || error == EINTR) {
    // A fixed deadline keeps signals from stretching the wait: with 1000 ms allowed and an
    // interruption after 300, the next poll gets about 700.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // A timeout of zero or less ends here at once, unless connect had already finished or failed
      // by itself.
      if (left <= 0) {
        error = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        error = errno;
        break;
      }
      if (ready == 0) continue;  // the deadline is checked above
      socklen_t length = sizeof error;
      // Writable means only that the attempt is over. SO_ERROR replaces the in-progress value with
      // the outcome: 0 when connected, or for example ECONNREFUSED.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      break;
    }
  }
  // Runs after failures too, and does not let its own error hide that of the connect.
  if (fcntl(fd, F_SETFL, flags) != 0 && error == 0) error = errno;
  return error;
}

int SocketLocalAddress(int fd, uint32_t* address, int* port) { return AddressOf(fd, false, address, port); }
int SocketPeerAddress(int fd, uint32_t* address, int* port) { return AddressOf(fd, true, address, port); }

uint32_t LoopbackIPv4() { return htonl(INADDR_LOOPBACK); }

// Counts the entries of the process's descriptor folder, or gives -1 when it cannot be opened.
// With 0, 1 and 2 open the listing shows four entries, and the result is 3.
int OpenDescriptorCount() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(folder);
  return count - 1;  // the listing's own descriptor
}

}  // namespace nim::net
