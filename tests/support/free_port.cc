#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "net/tcp.h"

namespace nim::test {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

namespace {

// A port the kernel hands out as free, in its range for outgoing
// connections.
int KernelChosenPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr = LoopbackAddress(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("bind to a free port failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

// A port handed to a server comes from below the kernel's range for
// outgoing connections: one picked in that range could be taken, between
// the pick and the server's bind, by another test's connection (seen: a
// slapd's).
int FreeLoopbackPort() { return FreeListenerPortPair(0); }

bool PortAcceptsConnections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = LoopbackAddress(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool ProcessListensOn(int pid, int port) {
  char loopback[32], any[32];
  std::snprintf(loopback, sizeof loopback, "0100007F:%04X", static_cast<unsigned>(port));
  std::snprintf(any, sizeof any, "00000000:%04X", static_cast<unsigned>(port));
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && (local == loopback || local == any)) inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_error;
    const auto target = std::filesystem::read_symlink(it->path(), link_error);
    if (!link_error && inodes.count(target.string())) return true;
  }
  return false;
}

// Listener ports (single or pairs) and ranges of consecutive ports come
// from two areas of their own, so that one test's range (often its client
// ports, which stay taken a minute after each connection) never takes
// another test's listener port. The listener ports lie below the ports the
// kernel hands to outgoing connections (32768 on); the ranges need more
// room than that leaves.
constexpr int kListenerPairsFrom = 20000;
constexpr int kConsecutiveFrom = 26000;
constexpr int kConsecutiveTo = 60000;

int FreeConsecutiveLoopbackPorts(int count) {
  // The whole area is walked once from a random start, and a taken port
  // moves the candidate past it: a gap of `count` free ports is found
  // wherever it lies, also when closed connections of other tests (a
  // minute each in TIME_WAIT) leave only a few.
  const int span = kConsecutiveTo - kConsecutiveFrom - count;
  if (count <= 0 || span <= 0) return 0;
  std::mt19937 random(std::random_device{}());
  const int start = std::uniform_int_distribution<int>(0, span)(random);
  int walked = 0;
  while (walked <= span) {
    const int first = kConsecutiveFrom + (start + walked) % (span + 1);
    int taken = -1;
    for (int i = 0; i < count && taken < 0; ++i) {
      if (!net::LoopbackPortBindable(first + i)) taken = i;
    }
    if (taken < 0) return first;
    walked += taken + 1;
  }
  return 0;
}

namespace {

// A listener port this process picked stays its own against the picks of
// every other test for as long as the process lives, also while the
// server it is for has not bound it yet: the process holds an abstract
// local socket named after the port, which the kernel releases when the
// process ends (nothing is left in the file system). -1 when another
// process holds the name.
int Reserve(int port) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "nimbrel-test-port-" + std::to_string(port);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int FreeListenerPortPair(int offset) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(kListenerPairsFrom, kConsecutiveFrom - 1 - offset);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(random);
    const int first = Reserve(port);
    const int second = offset == 0 ? first : Reserve(port + offset);
    if (first >= 0 && second >= 0 && net::LoopbackPortBindable(port) && net::LoopbackPortBindable(port + offset)) {
      return port;  // the reservations stay open
    }
    if (first >= 0) close(first);
    if (second >= 0 && second != first) close(second);
  }
  return KernelChosenPort();
}

}  // namespace nim::test
