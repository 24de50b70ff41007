#include "triggers/socket_mapper.h"

using nim::trigger::Socket;

using nim::protocol::CContext;

namespace nim::ldap {

void SocketMapper::Register(unsigned number, std::unique_ptr<Socket> socket, Clock::time_point deadline) {
  if (!socket) return;
  std::lock_guard<std::mutex> guard(lock_);
  Entry entry;
  entry.socket = std::move(socket);
  entry.deadline = deadline;
  entries_[number] = std::move(entry);
}

bool SocketMapper::Contains(unsigned number) const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.count(number) != 0;
}

bool SocketMapper::HandedOver(unsigned number) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = entries_.find(number);
  return it != entries_.end() && it->second.handed_over;
}

std::unique_ptr<Socket> SocketMapper::Take(unsigned number) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(number);
  if (it == entries_.end()) return nullptr;
  std::unique_ptr<Socket> socket = std::move(it->second.socket);
  entries_.erase(it);
  return socket;
}

std::unique_ptr<SocketMapper::Waiting> SocketMapper::SetTransaction(unsigned number,
                                                                    const std::string& transaction) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(number);
  if (it == entries_.end()) return nullptr;
  Entry& entry = it->second;
  entry.handed_over = true;
  entry.transaction = transaction;
  for (auto& [code, context] : entry.early) {
    if (transaction.empty() || context.Get("_tid") != transaction) continue;
    auto answered = std::make_unique<Waiting>();
    answered->number = number;
    answered->socket = std::move(entry.socket);
    answered->transaction = transaction;
    answered->code = code;
    answered->context = context;
    entries_.erase(it);
    return answered;
  }
  entry.early.clear();
  return nullptr;
}

SocketMapper::Verdict SocketMapper::TakeForVerdict(unsigned number, const std::string& transaction, int code,
                                                   const CContext& context, std::unique_ptr<Socket>* socket) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(number);
  if (it == entries_.end()) return Verdict::kUnknown;
  Entry& entry = it->second;
  if (!entry.handed_over) {
    // A handful at most: the host answers each change it took once.
    if (entry.early.size() < 8) entry.early.emplace_back(code, context);
    return Verdict::kDeferred;
  }
  if (transaction.empty() || entry.transaction != transaction) return Verdict::kStale;
  *socket = std::move(entry.socket);
  entries_.erase(it);
  return Verdict::kTaken;
}

std::unique_ptr<Socket> SocketMapper::TakeIfTransaction(unsigned number, const std::string& transaction) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(number);
  if (it == entries_.end() || !it->second.handed_over || it->second.transaction != transaction) return nullptr;
  std::unique_ptr<Socket> socket = std::move(it->second.socket);
  entries_.erase(it);
  return socket;
}

std::vector<SocketMapper::Expired> SocketMapper::Expire(Clock::time_point now, Clock::time_point next) {
  std::vector<Expired> expired;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [number, entry] : entries_) {
    if (entry.deadline > now) continue;
    expired.push_back(Expired{number, entry.transaction, entry.handed_over});
    entry.deadline = next;
  }
  return expired;
}

std::vector<SocketMapper::Waiting> SocketMapper::TakeAll() {
  std::vector<Waiting> all;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [number, entry] : entries_) {
    Waiting waiting;
    waiting.number = number;
    waiting.socket = std::move(entry.socket);
    waiting.transaction = entry.handed_over ? entry.transaction : std::string();
    all.push_back(std::move(waiting));
  }
  entries_.clear();
  return all;
}

SocketMapper::Clock::time_point SocketMapper::NextDeadline() const {
  std::lock_guard<std::mutex> guard(lock_);
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [number, entry] : entries_) {
    if (entry.deadline < next) next = entry.deadline;
  }
  return next;
}

}  // namespace nim::ldap
