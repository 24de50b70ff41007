#pragma once
// Socket addresses as this folder's descriptor-level code builds and
// resolves them.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace nim::net {

// An IPv4 address in network order and a port in host order.
inline sockaddr_in MakeAddress(uint32_t address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// What getaddrinfo found, freed with the list.
struct AddrInfoList {
  AddrInfoList() = default;
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
  addrinfo* head = nullptr;
};

// The stream addresses of host (a name or a numeric address) at a port;
// false when the host is empty or does not resolve.
inline bool ResolveStream(const std::string& host, int port, AddrInfoList* found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  return !host.empty() && ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found->head) == 0;
}

}  // namespace nim::net
