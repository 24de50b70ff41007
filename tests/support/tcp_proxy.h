#pragma once
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace nim::test {

// A TCP relay on a free loopback port in front of 127.0.0.1:target_port, so
// that a test can cut live connections or refuse new ones, as a failing
// network would.
class TcpProxy {
 public:
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // Closes every relayed connection on both sides.
  void CutConnections();
  // While set, new connections are closed as soon as they are accepted.
  void SetRefuse(bool refuse) { refuse_ = refuse; }
  int accepted() const { return accepted_; }

 private:
  void Loop();
  void Wake();

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<bool> cut_{false};
  std::atomic<int> accepted_{0};
  // Pairs of (client, server) sockets; touched by the relay thread only.
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
};

}  // namespace nim::test
