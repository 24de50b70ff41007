#pragma once
// The trigger connections that wait for the gateway's verdict, under their
// client numbers. Taking an entry out is the one way to answer it, so a
// connection is answered exactly once even when the host's verdict and the
// listener's own reject race each other.
//
// Thread-safe: every member takes lock_, which guards entries_.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "trigger/socket.h"

class SocketMapper {
 public:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    unsigned number = 0;
    std::unique_ptr<Socket> socket;
  };

  // A null socket is ignored; a number already present gets the new socket.
  void Register(unsigned number, std::unique_ptr<Socket> socket, Clock::time_point deadline);
  bool Contains(unsigned number) const;
  // Removes the entry and hands its socket to the caller; null when the
  // number is not (or no longer) registered.
  std::unique_ptr<Socket> Take(unsigned number);
  // Removes and returns every entry whose deadline has passed.
  std::vector<Waiting> TakeExpired(Clock::time_point now);
  std::vector<Waiting> TakeAll();
  // The earliest deadline, or time_point::max() when nothing waits.
  Clock::time_point NextDeadline() const;

 private:
  struct Entry {
    std::unique_ptr<Socket> socket;
    Clock::time_point deadline;
  };
  mutable std::mutex lock_;
  std::map<unsigned, Entry> entries_;
};
