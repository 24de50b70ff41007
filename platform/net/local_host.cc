/*
 * Answers from the text of the host where it can, and otherwise resolves it and compares the
 * results with the addresses of the network interfaces. Both lists are turned into the same tagged
 * byte form, so comparing two addresses is plain vector equality.
 */
#include "net/local_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "net/ipv4_socket.h"
#include "text/ascii_case.h"

namespace nim::net {
namespace {

// An address as comparable bytes: the family, then the address.
using AddressBytes = std::vector<unsigned char>;

// Gives 5 bytes for IPv4 and 17 for IPv6, so the two kinds never compare equal. Interfaces may
// have no address or one of another family; these return false and are skipped by the callers.
bool ToBytes(const sockaddr* address, AddressBytes* out) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v4->sin_addr);
    *out = {4, bytes[0], bytes[1], bytes[2], bytes[3]};
    return true;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    out->assign(1, 6);
    out->insert(out->end(), v6->sin6_addr.s6_addr, v6->sin6_addr.s6_addr + 16);
    return true;
  }
  return false;
}

bool IsLoopback(const AddressBytes& a) {
  // The whole 127.x.x.x range is loopback, not just 127.0.0.1.
  if (a[0] == 4) return a[1] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a.data() + 1, kLoopback6, 16) == 0) return true;
  // An IPv4 loopback address written as IPv6 (::ffff:127.x.x.x).
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Byte 0 is the tag and bytes 1 to 12 the prefix, so byte 13 is the first of the IPv4 address.
  return std::memcmp(a.data() + 1, kMapped, 12) == 0 && a[13] == 127;
}

std::vector<AddressBytes> InterfaceAddresses() {
  std::vector<AddressBytes> addresses;
  ifaddrs* list = nullptr;
  // On failure the list stays empty, and then only loopback addresses can pass.
  if (::getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    AddressBytes bytes;
    if (ToBytes(it->ifa_addr, &bytes)) addresses.push_back(bytes);
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace

bool IsThisComputer(const std::string& host) {
  if (host.empty() || text::IEquals(host, "localhost")) return true;
  const std::string own = LocalHostName();
  if (!own.empty() && text::IEquals(host, own)) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  std::vector<AddressBytes> resolved;
  for (addrinfo* it = found; it; it = it->ai_next) {
    AddressBytes bytes;
    if (ToBytes(it->ai_addr, &bytes)) resolved.push_back(bytes);
  }
  ::freeaddrinfo(found);
  // Without this an empty list would pass the loop below unchecked and count as this computer.
  if (resolved.empty()) return false;
  const std::vector<AddressBytes> local = InterfaceAddresses();
  // Every address the name gives must be this computer's: a name shared
  // with another computer is not safe to act on.
  for (const AddressBytes& address : resolved) {
    if (IsLoopback(address)) continue;
    bool mine = false;
    for (const AddressBytes& l : local) mine = mine || l == address;
    if (!mine) return false;
  }
  return true;
}

}  // namespace nim::net
