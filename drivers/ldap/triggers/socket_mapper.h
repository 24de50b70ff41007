#pragma once
// The trigger connections that wait for the gateway's verdict, under their
// client numbers. Taking an entry out is the one way to answer it, so a
// connection is answered exactly once even when the host's verdict, the
// listener's own reject and the verdict time-out race each other.
//
// An entry learns the host's transaction number for its change once the
// driver has handed the change over; only a verdict naming that number
// answers it. A verdict that arrives before the number is known waits in
// the entry until it is.
//
// Thread-safe: every member takes lock_, which guards entries_.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/context.h"
#include "trigger/socket.h"

namespace nim::ldap {

class SocketMapper {
 public:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    unsigned number = 0;
    std::unique_ptr<nim::trigger::Socket> socket;
    // The host's transaction number; empty when the host never took the change.
    std::string transaction;
    // A verdict to send (TakeTransaction): its code and context.
    int code = 0;
    nim::protocol::CContext context;
  };
  // An entry whose deadline passed, left in place with a later deadline;
  // or one whose agent stopped waiting (Stopped).
  struct Expired {
    unsigned number = 0;
    std::string transaction;
    bool handed_over = false;
    // Its master's validation found the agent still waiting.
    bool validated = false;
    std::string dn;
  };
  enum class Verdict { kTaken, kDeferred, kUnknown, kStale };
  // What the master's validation of a change learns of its agent.
  enum class Requester { kWaits, kStopped, kUnknown };

  // A null socket is ignored; a number already present gets the new socket.
  // dn names the entry of the change in messages.
  void Register(unsigned number, std::unique_ptr<nim::trigger::Socket> socket, Clock::time_point deadline,
                const std::string& dn = std::string());
  bool Contains(unsigned number) const;
  // Whether the driver has handed the change of the number over.
  bool HandedOver(unsigned number) const;
  // Removes the entry and hands its socket to the caller; null when the
  // number is not (or no longer) registered.
  std::unique_ptr<nim::trigger::Socket> Take(unsigned number);
  // The driver has handed the change over as this transaction (empty: the
  // host did not take it). When a verdict for it came first, the entry is
  // taken and returned with that verdict; verdicts for other transactions
  // are dropped.
  std::unique_ptr<Waiting> SetTransaction(unsigned number, const std::string& transaction);
  // A verdict for the change with this transaction: kTaken (socket handed
  // out), kDeferred (kept until the transaction is known), kUnknown (no such
  // connection) or kStale (the connection waits for another change).
  Verdict TakeForVerdict(unsigned number, const std::string& transaction, int code, const nim::protocol::CContext& context,
                         std::unique_ptr<nim::trigger::Socket>* socket);
  // Takes the entry only while it still waits for this transaction.
  std::unique_ptr<nim::trigger::Socket> TakeIfTransaction(unsigned number, const std::string& transaction);
  // The agent of the entry stopped waiting (its bound passed): its change
  // may no longer be validated.
  void MarkStopped(unsigned number);
  // Every entry whose agent closed its connection since the last call, once
  // its change was handed over (or the host never took it); each is marked
  // stopped and reported once.
  std::vector<Expired> Closed();
  // The master validates the change of the entry: while its agent still
  // waits, the entry counts as validated (a bound that passes later does not
  // stop it) and kWaits is the answer. The entry of an agent that closed
  // its connection goes. *dn names the entry when known.
  Requester Validate(unsigned number, const std::string& transaction, std::string* dn);
  // Every entry whose deadline has passed; each gets the deadline `next`,
  // so that it is reported once per period while its fate is decided.
  std::vector<Expired> Expire(Clock::time_point now, Clock::time_point next);
  std::vector<Waiting> TakeAll();
  // The earliest deadline, or time_point::max() when nothing waits.
  Clock::time_point NextDeadline() const;

 private:
  struct Entry {
    std::unique_ptr<nim::trigger::Socket> socket;
    Clock::time_point deadline;
    bool handed_over = false;
    std::string transaction;
    // Verdicts that arrived while the driver was still handing the change over.
    std::vector<std::pair<int, nim::protocol::CContext>> early;
    std::string dn;
    // The agent closed its connection, or its bound passed before the
    // change was validated: the change must not be validated any more.
    bool stopped = false;
    // Closed() found the connection closed (reported once handed over).
    bool closed = false;
    bool closed_told = false;
    bool validated = false;
  };
  mutable std::mutex lock_;
  std::map<unsigned, Entry> entries_;
};

}  // namespace nim::ldap
