#pragma once
// Local ports crowded the way other programs crowd them, for tests of a
// client that binds its own ports: closed connections left in TIME_WAIT,
// live listeners, and live connections. Everything it made is closed with
// it (a TIME_WAIT then stays with the kernel for its minute).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"

namespace nim::test {

class PortCrowd {
 public:
  // How the crowd's sockets treat their local port: shared (SO_REUSEADDR,
  // as the messaging library's own client sockets do) or exclusive.
  enum class Sharing { kShared, kExclusive };
  friend void PrintTo(Sharing sharing, std::ostream* out) {
    *out << (sharing == Sharing::kShared ? "shared" : "exclusive");
  }

  PortCrowd() = default;
  ~PortCrowd() {
    for (int fd : held_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  PortCrowd(const PortCrowd&) = delete;
  PortCrowd& operator=(const PortCrowd&) = delete;

  // Leaves a closed connection in TIME_WAIT on each port: it binds the
  // port, connects to a listener of the crowd's own, closes first, and the
  // listener's end closes once it has read the end. False (with why()) when
  // a port cannot be bound or connected.
  bool LeaveTimeWait(const std::vector<int>& ports, Sharing sharing) {
    if (!EnsureListener()) return false;
    for (int port : ports) {
      const int fd = Bound(port, sharing);
      if (fd < 0) return false;
      if (!ConnectTo(fd, listener_port_)) return false;
      const int accepted = accept(listener_, nullptr, nullptr);
      if (accepted < 0) return Fail(fd, "accept");
      close(fd);
      char byte = 0;
      while (recv(accepted, &byte, 1, 0) > 0) {
      }
      close(accepted);
    }
    return true;
  }

  // Holds each port with a live listener.
  bool Listen(const std::vector<int>& ports) {
    for (int port : ports) {
      const int fd = Bound(port, Sharing::kExclusive);
      if (fd < 0) return false;
      if (listen(fd, 4) != 0) return Fail(fd, "listen");
      held_.push_back(fd);
    }
    return true;
  }

  // Holds each port with a live connection to 127.0.0.1:peer_port.
  bool Connect(const std::vector<int>& ports, int peer_port, Sharing sharing) {
    for (int port : ports) {
      const int fd = Bound(port, sharing);
      if (fd < 0) return false;
      if (!ConnectTo(fd, peer_port)) return false;
      held_.push_back(fd);
    }
    return true;
  }

  // Picks a range of `size` ports that were free and leaves each of its
  // ports in TIME_WAIT but every `gap`th one, listed in *crowded. Another
  // range is picked when a port was taken meanwhile: the kernel hands ports
  // of the same area to other programs' outgoing connections. The ports
  // left free stay free for the crowd's life to a client that shares its
  // port (see HoldShared). The range's first port, or 0 (with why()) when
  // five ranges could not be crowded.
  int CrowdFreeRange(int size, int gap, Sharing sharing, std::vector<int>* crowded) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int first = FreeConsecutiveLoopbackPorts(size);
      if (first == 0) {
        why_ = "no range of " + std::to_string(size) + " free ports";
        return 0;
      }
      crowded->clear();
      std::vector<int> left_free;
      for (int i = 0; i < size; ++i) (i % gap != gap - 1 ? *crowded : left_free).push_back(first + i);
      const size_t held_before = held_.size();
      if (HoldShared(left_free) && LeaveTimeWait(*crowded, sharing)) return first;
      for (size_t i = held_before; i < held_.size(); ++i) close(held_[i]);
      held_.resize(held_before);
    }
    return 0;
  }

  // Holds each port with an idle socket bound to it that shares its port.
  // A client socket that shares its port (the messaging library's) binds
  // and connects from it as from a free port, but no exclusive bind takes
  // it, nor does the kernel hand it to another program's outgoing
  // connection: one that did would leave the port in TIME_WAIT, exclusive,
  // for a minute, and a few of those fill a range crowded to five free
  // ports.
  bool HoldShared(const std::vector<int>& ports) {
    for (int port : ports) {
      const int fd = Bound(port, Sharing::kShared);
      if (fd < 0) return false;
      held_.push_back(fd);
    }
    return true;
  }

  // Whether every one of the ports has a TIME_WAIT connection on 127.0.0.1
  // within the time (the kernel finishes the close on its own).
  static bool WaitForTimeWait(const std::vector<int>& ports, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::set<int> waiting = PortsInTimeWait();
      bool all = true;
      for (int port : ports) all = all && waiting.count(port) != 0;
      if (all) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The local ports of this machine's IPv4 TCP connections in TIME_WAIT.
  static std::set<int> PortsInTimeWait() {
    std::set<int> ports;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.find(':');
      if (state == "06" && colon != std::string::npos) ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
    return ports;
  }

  const std::string& why() const { return why_; }

 private:
  bool EnsureListener() {
    if (listener_ >= 0) return true;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      why_ = std::string("listener: ") + std::strerror(errno);
      return false;
    }
    listener_port_ = ntohs(a.sin_port);
    return true;
  }

  int Bound(int port, Sharing sharing) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why_ = std::string("socket: ") + std::strerror(errno);
      return -1;
    }
    const int on = 1;
    if (sharing == Sharing::kShared) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = Loopback(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      Fail(fd, "bind " + std::to_string(port));
      return -1;
    }
    return fd;
  }

  bool ConnectTo(int fd, int peer_port) {
    const sockaddr_in a = Loopback(peer_port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fail(fd, "connect");
    return true;
  }

  bool Fail(int fd, const std::string& what) {
    why_ = what + ": " + std::strerror(errno);
    close(fd);
    return false;
  }

  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  int listener_ = -1;
  int listener_port_ = 0;
  std::vector<int> held_;
  std::string why_;
};

}  // namespace nim::test
