#pragma once
// The port on which the messaging system pokes the driver: each connection
// carries one poke (see poke_message.h), which makes the driver poll at
// once. A poke that cannot be read is answered with the trigger protocol's
// failure answer; a poke, valid or not, gets no answer, and the listener
// closes each connection after handling it.
//
// A port another program holds is tried again until it can be taken
// (PortClaim); only then does the accepting thread start.
//
// Threads: the claiming thread and the accepting thread, owned and joined
// by Stop (and the destructor), the claiming one first: it opens the
// listening socket and starts the other; the poll a poke starts runs on the
// accepting thread. Waits for a connection or
// for bytes wake every 100 ms to see a stop, so Stop never waits for a peer.
// The options and the poll function are read-only once started.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "thread/worker_thread.h"
#include "triggers/port_claim.h"

namespace nim::um {

class PokeListener {
 public:
  struct Options {
    // Numeric address the port listens on.
    std::string bind_address = "127.0.0.1";
    // Numeric addresses of the messaging system's host; when not empty, a
    // connection from any other address is closed unread.
    std::vector<std::string> agent_addresses;
    // A poke must arrive whole within this time.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
    // After a failure answer, how long the peer's closing byte is awaited.
    std::chrono::milliseconds close_timeout{std::chrono::seconds(2)};
    // The pace of the attempts to take a port another program holds.
    nim::ldap::PortClaim::Timing claim_timing;
    // Called once the port listens (on the claiming thread when the first
    // attempt failed).
    std::function<void()> listening;
  };
  // Runs one poll; false when there is no poller to run it.
  using PollFunction = std::function<bool()>;

  PokeListener();
  explicit PokeListener(Options options);
  ~PokeListener();
  PokeListener(const PokeListener&) = delete;
  PokeListener& operator=(const PokeListener&) = delete;

  // Listens on port (0: a free one) and starts the accepting thread; true
  // when it listens at once. When the port cannot be taken, false, with the
  // error logged, and the port is tried again until it can be taken (or,
  // for an address that is not this computer's, never).
  bool Start(PollFunction poll, int port);
  // Closes the port and joins the threads; a running poll is the caller's to stop.
  void Stop();
  // 0 until the port was taken.
  int Port() const { return port_.load(); }
  bool Listening() const { return claim_.Held(); }

  // Handles one accepted connection; false when the poke could not be read
  // or its handling failed. The connection is closed by the caller.
  bool OnPoke(int fd);

 private:
  // One attempt at the listening socket.
  bool Open(int port, nim::ldap::PortClaim::Failure* failure);
  void Accepting();
  // Some bytes (at most size) before the deadline; 0 when the peer closed,
  // the read failed, the time ran out or a stop came.
  size_t ReceiveBefore(int fd, char* buffer, size_t size, std::chrono::steady_clock::time_point deadline);
  bool FromAgentHost(const std::string& address) const;

  const Options options_;
  PollFunction poll_;
  int listener_ = -1;
  std::atomic<int> port_{0};
  nim::thread::WorkerThread thread_;
  nim::ldap::PortClaim claim_;
};

}  // namespace nim::um
