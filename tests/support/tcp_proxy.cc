/*
 * One relay thread polls the listener, a wake pipe and both sockets of each pair, and does all the
 * accepting, copying and cutting. Other threads set atomic flags and write to the pipe so that
 * poll returns at once. The destructor touches the pairs as well, but after it has joined the
 * thread, so they need no lock.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/free_port.h"

namespace nim::test {
namespace {

// Moves what is readable on from to to; false when either side is done.
bool Relay(int from, int to) {
  char buf[16384];
  const ssize_t n = read(from, buf, sizeof buf);
  if (n <= 0) return false;
  ssize_t off = 0;
  // A write may take part of the buffer, so the rest is sent until all n bytes are gone.
  while (off < n) {
    const ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = LoopbackAddress(0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 || pipe(wake_) != 0) {
    throw std::runtime_error("TcpProxy: cannot listen");
  }
  // The socket was bound to port 0, so the port the kernel chose is read back here.
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

TcpProxy::~TcpProxy() {
  // The flag is set before the wake, so the loop sees it when poll returns. Descriptors are closed
  // after the join, when the thread no longer polls them.
  stop_ = true;
  Wake();
  thread_.join();
  for (auto& [c, s] : pairs_) {
    close(c);
    close(s);
  }
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void TcpProxy::Wake() {
  const char b = 1;
  (void)!write(wake_[1], &b, 1);
}

void TcpProxy::CutConnections() {
  cut_ = true;
  Wake();
  // The relay thread closes them; wait until it has.
  while (cut_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TcpProxy::Loop() {
  while (!stop_) {
    // Slots 0 and 1 are fixed; pair i has its client at 2 + 2i and its server at 3 + 2i, so pair 1
    // is at 4 and 5.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (auto& [c, s] : pairs_) {
      fds.push_back({c, POLLIN, 0});
      fds.push_back({s, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 200) < 0) continue;
    if (fds[1].revents) {
      char b[64];
      (void)!read(wake_[0], b, sizeof b);
    }
    if (cut_) {
      for (auto& [c, s] : pairs_) {
        shutdown(c, SHUT_RDWR);
        close(c);
        close(s);
      }
      // The pairs go before the flag, since CutConnections returns once the flag is false. The
      // loop then polls afresh, as fds still names closed sockets.
      pairs_.clear();
      cut_ = false;
      continue;
    }
    std::vector<std::pair<int, int>> keep;
    for (size_t i = 0; i < pairs_.size(); ++i) {
      const auto [c, s] = pairs_[i];
      bool alive = true;
      if (fds[2 + 2 * i].revents) alive = Relay(c, s);
      // The end of one direction drops the whole pair; a half-closed connection is not kept open.
      if (alive && fds[3 + 2 * i].revents) alive = Relay(s, c);
      if (alive) {
        keep.push_back(pairs_[i]);
      } else {
        close(c);
        close(s);
      }
    }
    pairs_.swap(keep);
    // Accepting comes after the relaying, because a new pair has no slot in this round's fds.
    if (fds[0].revents) {
      const int client = accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      // Counted before the refusal, so refused connections are included.
      ++accepted_;
      if (refuse_) {
        close(client);
        continue;
      }
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in target = LoopbackAddress(target_port_);
      if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        close(client);
        if (server >= 0) close(server);
        continue;
      }
      pairs_.emplace_back(client, server);
    }
  }
}

}  // namespace nim::test
