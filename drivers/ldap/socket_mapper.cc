/*
 * Moves sockets in and out of a map keyed by client number. Finding, moving and erasing an entry
 * happen under one hold of the lock, so of two racing takers the second finds nothing.
 */
#include "socket_mapper.h"

void SocketMapper::Register(unsigned number, std::unique_ptr<Socket> socket, Clock::time_point deadline) {
  if (!socket) return;
  std::lock_guard<std::mutex> guard(lock_);
  // For a number already present, the assignment destroys the earlier socket while the lock is
  // held.
  entries_[number] = Entry{std::move(socket), deadline};
}

bool SocketMapper::Contains(unsigned number) const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.count(number) != 0;
}

std::unique_ptr<Socket> SocketMapper::Take(unsigned number) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(number);
  if (it == entries_.end()) return nullptr;
  std::unique_ptr<Socket> socket = std::move(it->second.socket);
  entries_.erase(it);
  return socket;
}

std::vector<SocketMapper::Waiting> SocketMapper::TakeExpired(Clock::time_point now) {
  std::vector<Waiting> expired;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A deadline equal to now counts as passed, so a caller that wakes exactly at NextDeadline()
    // gets the entry.
    if (it->second.deadline <= now) {
      expired.push_back(Waiting{it->first, std::move(it->second.socket)});
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

std::vector<SocketMapper::Waiting> SocketMapper::TakeAll() {
  std::vector<Waiting> all;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [number, entry] : entries_) all.push_back(Waiting{number, std::move(entry.socket)});
  entries_.clear();
  return all;
}

// Looks at every entry, because the map is ordered by client number and not by deadline.
SocketMapper::Clock::time_point SocketMapper::NextDeadline() const {
  std::lock_guard<std::mutex> guard(lock_);
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [number, entry] : entries_) {
    if (entry.deadline < next) next = entry.deadline;
  }
  return next;
}
