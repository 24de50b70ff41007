/*
 * Keeps the agent connections awaiting a verdict in a map by client number, where moving the
 * socket out and erasing the entry under one lock decides which of several racing threads answers.
 * An entry is registered first, then given its transaction by SetTransaction, which settles a
 * matching verdict parked before it. Expire, Closed and MarkStopped record that time ran out or
 * the agent left while keeping the entry in place, and Validate reads the stop marks.
 * TriggerConnector's watchdog calls NextDeadline while holding its own lock, so code here must not
 * call back into the connector.
 */
#include "triggers/socket_mapper.h"

using nim::trigger::Socket;

using nim::protocol::CContext;

namespace nim::ldap {

void SocketMapper::Register(unsigned number, std::unique_ptr<Socket> socket, Clock::time_point deadline,
                            const std::string& dn) {
  if (!socket) return;
  std::lock_guard<std::mutex> guard(lock_);
  Entry entry;
  entry.socket = std::move(socket);
  entry.deadline = deadline;
  entry.dn = dn;
  // Assigning replaces the whole entry, so a reused number starts with no transaction, no parked
  // verdicts and no marks from its predecessor.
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
  // From here TakeForVerdict compares transactions instead of parking verdicts; this switch and
  // the scan of early share one hold of the lock, so no verdict falls between them.
  entry.handed_over = true;
  entry.transaction = transaction;
  for (auto& [code, context] : entry.early) {
    if (transaction.empty() || context.Get("_tid") != transaction) continue;
    auto answered = std::make_unique<Waiting>();
    answered->number = number;
    answered->socket = std::move(entry.socket);
    answered->transaction = transaction;
    answered->code = code;
    // Copied before the erase below, which destroys the entry that context refers to.
    answered->context = context;
    entries_.erase(it);
    return answered;
  }
  // With an empty transaction no parked verdict matches, and the entry stays until another call
  // takes it.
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
  // An empty number is stale even for an entry whose own transaction is empty: two unknowns are no
  // match.
  if (transaction.empty() || entry.transaction != transaction) return Verdict::kStale;
  *socket = std::move(entry.socket);
  entries_.erase(it);
  return Verdict::kTaken;
}

std::unique_ptr<Socket> SocketMapper::TakeIfTransaction(unsigned number, const std::string& transaction) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(number);
  // Here, unlike in TakeForVerdict, empty matches empty: VerdictOverdue and AgentGone must be able
  // to take an entry that was handed over without a number.
  if (it == entries_.end() || !it->second.handed_over || it->second.transaction != transaction) return nullptr;
  std::unique_ptr<Socket> socket = std::move(it->second.socket);
  entries_.erase(it);
  return socket;
}

void SocketMapper::MarkStopped(unsigned number) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(number);
  // Validation and the time bound race under this lock and the first wins: once validated, an
  // entry is not stopped here.
  if (it != entries_.end() && !it->second.validated) it->second.stopped = true;
}

std::vector<SocketMapper::Expired> SocketMapper::Closed() {
  std::vector<Expired> closed;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [number, entry] : entries_) {
    if (entry.closed_told || !entry.socket) continue;
    // Polled without waiting, under the lock, so that no verdict closes
    // the socket meanwhile.
    if (!entry.closed && entry.socket->peerClosed()) {
      entry.closed = true;
      entry.stopped = true;
    }
    // A change still being handed over is reported once the driver knows
    // whether the host took it.
    if (!entry.closed || !entry.handed_over) continue;
    entry.closed_told = true;
    closed.push_back(Expired{number, entry.transaction, entry.handed_over, entry.validated, entry.dn});
  }
  return closed;
}

SocketMapper::Requester SocketMapper::Validate(unsigned number, const std::string& transaction, std::string* dn) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(number);
  if (it == entries_.end()) return Requester::kUnknown;
  Entry& entry = it->second;
  if (dn != nullptr) *dn = entry.dn;
  // Another change's connection (the number came round again) is not this one's agent.
  if (entry.handed_over && entry.transaction != transaction) return Requester::kUnknown;
  // Checked after the transaction, so a validation for another change cannot erase this entry.
  if (!entry.socket || entry.closed || entry.socket->peerClosed()) {
    // Nobody is left to answer: the entry goes with its connection.
    entries_.erase(it);
    return Requester::kStopped;
  }
  // Its bound passed: the reject it is given reaches it.
  if (entry.stopped) return Requester::kStopped;
  entry.validated = true;
  return Requester::kWaits;
}

std::vector<SocketMapper::Expired> SocketMapper::Expire(Clock::time_point now, Clock::time_point next) {
  std::vector<Expired> expired;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [number, entry] : entries_) {
    // A deadline equal to now counts as passed. With now at 100 s and next at 130 s, an entry due
    // at 100 s is reported and becomes due again at 130 s.
    if (entry.deadline > now) continue;
    expired.push_back(Expired{number, entry.transaction, entry.handed_over, entry.validated, entry.dn});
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
  // Only entries with their sockets moved out are left; once they are cleared, a late verdict gets
  // kUnknown.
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
