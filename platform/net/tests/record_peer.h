#pragma once
// An ONC RPC peer for client tests that writes its replies' record marking
// by hand: each call is answered by a plan of timed pieces (a record mark
// cut in two, a reply cut mid-word, empty fragments, a mark that promises
// more than ever comes, no answer at all), or, when no plan is queued, by
// one whole record at once. It listens on a loopback address of the test's
// choice on a free port and serves every connection on a thread of its
// own, so that a client can connect anew while an old connection is still
// being answered. Everything it starts stops with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nim::test {

class RecordPeer {
 public:
  // One piece of an answer: sent after a pause.
  struct Piece {
    int delay_ms = 0;
    std::vector<uint8_t> bytes;
  };
  // What to send for a call of transaction id xid; reply is the whole
  // accepted reply message (without record marking) the peer would send.
  using Plan = std::function<std::vector<Piece>(const std::vector<uint8_t>& reply)>;

  // result: the bytes of an accepted call's result.
  explicit RecordPeer(std::vector<uint8_t> result) : result_(std::move(result)) {}
  ~RecordPeer() { Stop(); }
  RecordPeer(const RecordPeer&) = delete;
  RecordPeer& operator=(const RecordPeer&) = delete;

  // Listens on address (dotted, loopback) at a free port; false when it
  // cannot.
  bool Start(const char* address = "127.0.0.1") {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = 0;
    if (::inet_pton(AF_INET, address, &at.sin_addr) != 1) return false;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
    if (::listen(listener_, 8) != 0) return false;
    socklen_t length = sizeof at;
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0) return false;
    port_ = ntohs(at.sin_port);
    address_ = at.sin_addr.s_addr;
    threads_.emplace_back([this] { Accept(); });
    return true;
  }
  int port() const { return port_; }
  uint32_t address() const { return address_; }

  // The plan for the next call that comes (on any connection).
  void QueuePlan(Plan plan) {
    std::lock_guard<std::mutex> hold(lock_);
    plans_.push_back(std::move(plan));
  }
  int Calls() const { return calls_.load(); }
  int Connections() const { return connections_.load(); }

  void Stop() {
    stop_ = true;
    // The accepting thread may add a last connection's thread while the
    // first ones are joined: join until none is left.
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard<std::mutex> hold(lock_);
        threads.swap(threads_);
      }
      if (threads.empty()) break;
      for (std::thread& t : threads) t.join();
    }
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  // Helpers for plans.
  static void PutWord(std::vector<uint8_t>* out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
  }
  static std::vector<uint8_t> Mark(uint32_t header) {
    std::vector<uint8_t> mark;
    PutWord(&mark, header);
    return mark;
  }
  static std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  static std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
  }

 private:
  static uint32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
    if (at + 4 > bytes.size()) return 0;
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
  }

  // Waits until fd is readable or the peer stops: false on stop.
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 20);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void Accept() {
    while (WaitReadable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> hold(lock_);
      threads_.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  }

  bool ReadExactly(int fd, uint8_t* into, size_t size) {
    size_t got = 0;
    while (got < size) {
      if (!WaitReadable(fd)) return false;
      const ssize_t n = ::recv(fd, into + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  bool ReadRecord(int fd, std::vector<uint8_t>* record) {
    record->clear();
    for (;;) {
      uint8_t mark[4];
      if (!ReadExactly(fd, mark, 4)) return false;
      const uint32_t header = Word(std::vector<uint8_t>(mark, mark + 4), 0);
      const size_t length = header & 0x7FFFFFFFu;
      if (length > (1u << 20)) return false;
      const size_t at = record->size();
      record->resize(at + length);
      if (!ReadExactly(fd, record->data() + at, length)) return false;
      if (header & 0x80000000u) return true;
    }
  }

  bool Pause(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (stop_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stop_;
  }

  bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void Serve(int fd) {
    std::vector<uint8_t> call;
    while (ReadRecord(fd, &call)) {
      ++calls_;
      std::vector<uint8_t> reply;
      PutWord(&reply, Word(call, 0));  // the call's transaction id
      PutWord(&reply, 1);              // REPLY
      PutWord(&reply, 0);              // MSG_ACCEPTED
      PutWord(&reply, 0);              // verifier AUTH_NONE, empty
      PutWord(&reply, 0);
      PutWord(&reply, 0);              // SUCCESS
      reply.insert(reply.end(), result_.begin(), result_.end());
      Plan plan;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (!plans_.empty()) {
          plan = std::move(plans_.front());
          plans_.pop_front();
        }
      }
      std::vector<Piece> pieces;
      if (plan) {
        pieces = plan(reply);
      } else {
        pieces.push_back({0, Concat(Mark(0x80000000u | static_cast<uint32_t>(reply.size())), reply)});
      }
      for (const Piece& piece : pieces) {
        if (!Pause(piece.delay_ms)) return;
        if (!piece.bytes.empty() && !SendAll(fd, piece.bytes)) return;
      }
    }
  }

  const std::vector<uint8_t> result_;
  int listener_ = -1;
  int port_ = 0;
  uint32_t address_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  std::atomic<int> connections_{0};
  std::mutex lock_;  // guards plans_ and threads_
  std::deque<Plan> plans_;
  std::vector<std::thread> threads_;
};

}  // namespace nim::test
