#include "messaging/transport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "messaging/api_log.h"
#include "messaging/build_switch.h"
#include "messaging/connect.h"
#include "messaging/error_table.h"
#include "messaging/library_settings.h"
#include "net/ipv4_socket.h"
#include "net/rpc_tcp.h"
#include "net/tcp.h"

namespace nim::fennor {

namespace {

// Creation statuses of the transport, as its clnt_stat numbers them.
constexpr int kStatusSystemError = 12;
constexpr int kStatusUnknownHost = 13;
constexpr int kStatusPortMapperFailure = 14;
constexpr int kStatusNotRegistered = 15;
constexpr int kStatusUnknownProtocol = 17;
// The socket layer's numbers for an unsupported family and protocol.
constexpr int kAddressFamilyNotSupported = 10047;
constexpr int kProtocolNotSupported = 10046;
constexpr long kHandleTimeoutMs = 25000;
constexpr size_t kCacheableNameLength = 512;

// The client port range. The counter is shared by every thread: its reset
// is an exchange and its advance an increment, so two threads may start
// from one candidate, and the loser moves on after address-in-use.
struct PortRange {
  std::atomic<int> start{0};
  std::atomic<int> end{0};
  std::atomic<int> next{0};
  std::once_flag from_settings;
};
PortRange g_range;

void EnsureRange() {
  std::call_once(g_range.from_settings, [] {
    if (g_range.start.load() != 0) return;
    const LibrarySettings& settings = CurrentSettings();
    g_range.start = settings.start_port;
    g_range.end = settings.end_port;
    g_range.next = settings.start_port;
  });
}

// The one-entry cache of the last host resolved; g_cache_lock guards it and
// the resolver, since every thread's connect shares them.
std::mutex g_cache_lock;
std::string g_cached_name;
uint32_t g_cached_address = 0;
std::function<net::HostAddress(const char*)> g_resolver;
// This host's own addresses once resolved; g_own_lock guards them.
std::mutex g_own_lock;
bool g_own_known = false;
OwnAddresses g_own;

thread_local CreationError t_creation_error;

CLIENT* FailCreation(int status, int error) {
  t_creation_error = CreationError{status, error};
  return nullptr;
}

// The bound on each connect and on the port mapper's answer: the handle's
// own time-out, or the connection's when that is shorter.
long ConnectWaitMs() { return std::min(kHandleTimeoutMs, CurrentConnectTimings().handle_timeout_ms); }

// How one bind into the range ended: the port bound, or the last error and
// whether every port of the range was tried and found taken.
struct RangeBind {
  int rc = -1;
  int port = 0;
  int error = 0;
  bool range_full = false;
};

// Binds to the next port of the range that the caller does not pass over
// (a passed-over port counts as an attempt that found the port taken).
RangeBind BindInRange(int socket, FenlibEventAddress* address, const std::set<int>& passed_over) {
  EnsureRange();
  RangeBind result;
  FenlibEventAddress any{};
  any.family = net::kIPv4Family;
  if (address == nullptr) address = &any;
  if (address->family != net::kIPv4Family) return result;
  const int start = g_range.start.load();
  const int end = g_range.end.load();
  const int limit = end - start + 1;
  if (g_range.next.load() >= end) g_range.next.exchange(start);
  int candidate = g_range.next++;
  if (candidate < start || candidate > end) candidate = start;
  int attempts = 0;
  bool all_taken = true;
  while (attempts < limit) {
    result.port = candidate;
    candidate = candidate >= end ? start : candidate + 1;
    ++attempts;
    if (passed_over.count(result.port) != 0) continue;
    result.error = net::BindIPv4(socket, address->address, result.port);
    result.rc = result.error == 0 ? 0 : -1;
    if (result.rc == 0) break;
    if (!net::IsAddressInUse(result.error)) {
      all_taken = false;
      break;
    }
  }
  result.range_full = result.rc != 0 && all_taken;
  if (result.range_full && result.error == 0) result.error = EADDRINUSE;
  if (result.rc == 0) {
    address->port = static_cast<uint16_t>(((result.port & 0xFF) << 8) | ((result.port >> 8) & 0xFF));
  }
  char detail[64] = {};
  if (result.range_full) {
    std::snprintf(detail, sizeof detail, "no free local port in %d-%d", start, end);
    SetErrorDetail(detail);
  }
  // The trace build logs nothing of the bind.
  if (kTraceBuild) {
  } else if (result.rc == 0) {
    api_log_printf(__LINE__, "bindresv", "bindresvport used port = %d bind ret=%d my_errno=%d", result.port,
                   result.rc, result.error);
  } else {
    api_log_printf(__LINE__, "bindresv", "bindresvport failed errno = %d ", result.error);
    if (result.range_full) api_log_printf(__LINE__, "bindresv", "%s", detail);
  }
  if (api_log_is_active()) api_log_rotate();
  return result;
}

CLIENT* OpenTcpClient(uint32_t address, rpcprog_t program, rpcvers_t version) {
  const long wait_ms = ConnectWaitMs();
  const net::PortLookup lookup = net::PortMapperGetPort(address, PortMapperPort(), program, version, wait_ms);
  if (!lookup.answered) return FailCreation(kStatusPortMapperFailure, 0);
  if (lookup.port == 0) return FailCreation(kStatusNotRegistered, 0);
  // A port may be bound while it still carries a connection to this very
  // server (its own closed one in TIME_WAIT, or a live one of a socket that
  // allows sharing it); the connect then refuses it, and the next port of
  // the range is tried. Each refusal passes one more port over, so the
  // loop ends by the size of the range.
  std::set<int> refused;
  for (;;) {
    int error = 0;
    const int fd = net::NewTcpSocket(&error);
    if (fd < 0) return FailCreation(kStatusSystemError, error);
    // A port whose only holder is a closed connection in TIME_WAIT is free
    // to take again.
    net::AllowLocalPortReuse(fd);
    FenlibEventAddress local{};
    local.family = net::kIPv4Family;
    const RangeBind bound = BindInRange(fd, &local, refused);
    if (bound.rc != 0) {
      net::CloseDescriptor(fd);
      return FailCreation(kStatusSystemError, bound.error);
    }
    if (const int rc = net::ConnectIPv4(fd, address, lookup.port, wait_ms); rc != 0) {
      net::CloseDescriptor(fd);
      if (net::IsLocalPortTakenForPeer(rc)) {
        if (!kTraceBuild) {
          api_log_printf(__LINE__, "bindresv", "bindresvport port = %d refused by connect errno = %d, next port",
                         bound.port, rc);
        }
        refused.insert(bound.port);
        continue;
      }
      return FailCreation(kStatusSystemError, rc);
    }
    CLIENT* client = net::RpcClientOnSocket(fd, address, lookup.port, program, version);
    if (client == nullptr) {
      net::CloseDescriptor(fd);
      return FailCreation(kStatusSystemError, 0);
    }
    net::SetRpcCallTimeout(client, kHandleTimeoutMs);
    t_creation_error = CreationError{};
    return client;
  }
}

}  // namespace

int bind_reserved_port(int socket, FenlibEventAddress* address) {
  return BindInRange(socket, address, std::set<int>()).rc;
}

CreationError LastCreationError() { return t_creation_error; }

CLIENT* create_client_handle(const char* host, rpcprog_t program, rpcvers_t version, const char* protocol) {
  if (host == nullptr) return FailCreation(kStatusUnknownHost, 0);
  uint32_t address = 0;
  {
    std::lock_guard<std::mutex> hold(g_cache_lock);
    if (!g_cached_name.empty() && g_cached_name == host) {
      address = g_cached_address;
    } else {
      const net::HostAddress found = g_resolver ? g_resolver(host) : net::LookupHost(host);
      if (found.status == net::LookupStatus::kUnknownHost) return FailCreation(kStatusUnknownHost, 0);
      if (found.status == net::LookupStatus::kNotIPv4) {
        return FailCreation(kStatusSystemError, kAddressFamilyNotSupported);
      }
      address = found.address;
      if (std::strlen(host) < kCacheableNameLength) {
        g_cached_name = host;
        g_cached_address = address;
      }
    }
  }
  if (protocol == nullptr || (std::strcmp(protocol, "tcp") != 0 && std::strcmp(protocol, "udp") != 0)) {
    return FailCreation(kStatusUnknownProtocol, kProtocolNotSupported);
  }
  // The messaging program is served over TCP only.
  if (std::strcmp(protocol, "tcp") != 0) return FailCreation(kStatusSystemError, kProtocolNotSupported);
  return OpenTcpClient(address, program, version);
}

CLIENT* create_client_by_address(uint32_t address, rpcprog_t program, rpcvers_t version) {
  return OpenTcpClient(address, program, version);
}

const std::string& CachedHostName() {
  static const std::string name = net::LocalHostName();
  return name;
}

net::HostAddress ResolveName(const char* name) {
  std::function<net::HostAddress(const char*)> resolver;
  {
    std::lock_guard<std::mutex> hold(g_cache_lock);
    resolver = g_resolver;
  }
  return resolver ? resolver(name) : net::LookupHost(name);
}

OwnAddresses CachedOwnAddresses() {
  std::lock_guard<std::mutex> hold(g_own_lock);
  if (!g_own_known) {
    auto first = [](const char* name) {
      const net::HostAddress found = ResolveName(name);
      return found.status == net::LookupStatus::kOk ? found.address : 0u;
    };
    g_own.host_name = CachedHostName().empty() ? 0u : first(CachedHostName().c_str());
    g_own.localhost = first("localhost");
    g_own_known = true;
  }
  return g_own;
}

int PortMapperPort() {
  const char* text = std::getenv("NIMBREL_PORTMAPPER_PORT");
  if (text == nullptr || *text == '\0') return net::kPortMapperPort;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return net::kPortMapperPort;
  return static_cast<int>(port);
}

void SetClientPortRange(int start_port, int end_port) {
  EnsureRange();
  if (start_port > end_port) std::swap(start_port, end_port);
  g_range.start = start_port;
  g_range.end = end_port;
  g_range.next = start_port;
}

void SetHostResolver(std::function<net::HostAddress(const char*)> resolver) {
  std::lock_guard<std::mutex> hold(g_cache_lock);
  g_resolver = std::move(resolver);
}

void ClearHostCache() {
  {
    std::lock_guard<std::mutex> hold(g_cache_lock);
    g_cached_name.clear();
    g_cached_address = 0;
  }
  std::lock_guard<std::mutex> hold(g_own_lock);
  g_own_known = false;
  g_own = OwnAddresses{};
}

}  // namespace nim::fennor
