/*
 * Resolves the endpoints to a set of numeric "address|port" keys, then walks the process's open
 * descriptors and shuts down the sockets whose peer gives a key in that set. Both sides are
 * formatted by the same function, so a host name and a differently written address meet as equal
 * text.
 */
#include "net/connection_cut.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

namespace nim::net {
namespace {

// "address|port" of a socket address, numeric.
std::string Key(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    port = ntohs(in->sin_port);
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    port = ntohs(in6->sin6_port);
  } else {
    // The empty key is kept out of the set by AddKeys, so a Unix-domain peer can never match.
    return {};
  }
  return std::string(text) + "|" + std::to_string(port);
}

// The numeric keys an endpoint names: its host resolved, its port.
void AddKeys(const std::string& endpoint, std::set<std::string>* keys) {
  // The last colon splits host from port, so "[::1]:80" gives "[::1]" and "80"; text without a
  // port adds nothing.
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon + 1 >= endpoint.size()) return;
  std::string host = endpoint.substr(0, colon);
  const std::string port = endpoint.substr(colon + 1);
  // The resolver does not accept the brackets, which serve only to set the address apart from the
  // port.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    const std::string key = Key(at->ai_addr);
    if (!key.empty()) keys->insert(key);
  }
  freeaddrinfo(found);
}

}  // namespace

size_t CutConnectionsTo(const std::vector<std::string>& endpoints) {
  std::set<std::string> keys;
  for (const std::string& endpoint : endpoints) AddKeys(endpoint, &keys);
  if (keys.empty()) return 0;
  size_t cut = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    char* end = nullptr;
    const std::string name = entry.path().filename().string();
    const long fd = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    struct stat status {};
    if (fstat(static_cast<int>(fd), &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    // Listening and unconnected sockets have no peer, so they drop out here.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (keys.count(Key(reinterpret_cast<const sockaddr*>(&peer))) == 0) continue;
    // Shutdown wakes a call blocked on the socket and keeps the descriptor number taken; closing
    // it would let the number be reused while its owner still holds it.
    if (shutdown(static_cast<int>(fd), SHUT_RDWR) == 0) ++cut;
  }
  return cut;
}

}  // namespace nim::net
