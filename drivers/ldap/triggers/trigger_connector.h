#pragma once
// The driver's side of the trigger agent's connections. TriggerHelper
// accepts each connection on the configured port and hands it to a serving
// thread of its own (at most max_serving at a time), which reads the
// trigger message and hands it to the driver; the connection then waits,
// registered under a client number, until the host's verdict reaches
// AnswerCommit. TriggerRDNHelper refuses every connection on the port + 10
// (renames) at once.
//
// A verdict answers only the change it was given for: the context must
// name this connector (kClientConnectorKey, fresh for every connector, so
// client numbers that start again at 1 after a driver reload cannot be
// confused) and the host's transaction number of the change (_tid).
//
// No agent waits forever, and none is told "not applied" for a change that
// may still be applied: a message must start within the first-byte time-out
// and arrive within the read time-out; when no verdict comes within the
// verdict time-out, the host is asked to withdraw the change, and only a
// change it withdrew (or never took) is rejected; one already with the
// router waits on for its verdict, which is a reject unless its master
// validated it in time (RequesterWaits).
//
// No change is passed on for an agent that stopped waiting: one whose agent
// closed the connection before its message was read goes no further; the
// watchdog withdraws the change of an agent that closed it later; and the
// master's validation of a change already with the router refuses it. The agent's closing byte is awaited for a
// bounded time, and Stop answers every waiting connection before it returns.
//
// A port another program holds is tried again until it can be taken
// (PortClaim); only then do the threads below start.
//
// Threads: the claiming thread, TriggerHelper, the serving threads,
// TriggerRDNHelper and the watchdog are owned and joined by Stop (the
// claiming thread first: it opens main_ and rename_ and starts the others);
// AnswerCommit comes from the host's thread. counter_, serving_, watched_ and stopping_ are guarded by lock_;
// the waiting connections by the SocketMapper's own lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/context.h"
#include "thread/worker_thread.h"
#include "trigger/socket.h"
#include "triggers/port_claim.h"
#include "triggers/socket_mapper.h"
#include "triggers/trigger_message.h"

namespace nim::ldap {

class TriggerConnector {
 public:
  enum : int { kAccepted = 2, kRejected = 3 };

  struct Options {
    // Numeric address both ports listen on.
    std::string bind_address = "127.0.0.1";
    // Numeric addresses of the trigger agent's host; when not empty, a
    // connection from any other address is closed unread.
    std::vector<std::string> agent_addresses;
    // A peer that sends nothing for this long after connecting is dropped.
    std::chrono::milliseconds first_byte_timeout{std::chrono::seconds(5)};
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds verdict_timeout{std::chrono::seconds(300)};
    // Connections read and handed to the driver at the same time; further
    // ones wait in the listening socket's backlog.
    size_t max_serving = 16;
    // The host answers from its ORB thread: a slow agent may hold it only this long.
    std::chrono::milliseconds close_timeout{std::chrono::seconds(2)};
    // The agent makes an accepted change after its answer and before its
    // closing byte. The driver's writes take this lock too: it is held over
    // that time (waited for at most close_timeout), so that no write is
    // checked against the directory the agent is about to change. Null: no
    // write waits.
    std::timed_mutex* writes = nullptr;
    size_t max_body = TriggerMessage::kMaxBodyLength;
    // The pace of the attempts to take a port another program holds.
    PortClaim::Timing claim_timing;
    // Called once both ports listen (on the claiming thread when the first
    // attempt failed).
    std::function<void()> listening;
  };

  // The driver's OnObjectIntercepted: a transaction number when the change
  // is under way, an empty text when it was refused.
  // The driver puts the host's transaction number into the context's _tid.
  using Intercept = std::function<std::string(TriggerMessage& message, nim::protocol::CContext& context)>;
  // Asks the host to drop a change it has not sent on yet.
  enum class Withdrawal { kWithdrawn, kPassedOn };
  using Withdraw = std::function<Withdrawal(const std::string& client_number, const std::string& transaction,
                                            const std::string& connector)>;

  TriggerConnector();
  explicit TriggerConnector(Options options);
  ~TriggerConnector();
  TriggerConnector(const TriggerConnector&) = delete;
  TriggerConnector& operator=(const TriggerConnector&) = delete;

  // Listens on port (0: a free one) and port + 10 and starts the threads;
  // true when both listen at once. When a port cannot be taken, false, with
  // the error logged, and the ports are tried again until they can be taken
  // (or, for an address that is not this computer's, never).
  // Without withdraw, a change the host took is never rejected on time-out.
  bool Start(Intercept intercept, int port, Withdraw withdraw = nullptr);
  // Whether a connection from the address may be served.
  bool FromAgentHost(const std::string& address) const;
  // Closes both ports, answers every waiting connection with a reject and
  // joins every thread. Safe to call more than once.
  void Stop();
  // Answers the connection named by the context's clientNumber; code 2
  // accepts, 3 rejects. False when it is not (or no longer) waiting.
  bool AnswerCommit(nim::protocol::CContext* context, int code);

  // The master validates a change that came through this connector (the
  // context's clientNumber, kClientConnectorKey and _tid): true while its
  // agent still waits, and from then on the change counts as validated;
  // false, with the reason in *why (naming the entry) and a warning, when
  // the agent closed its connection, its verdict time-out passed first, or
  // no such connection waits here.
  bool RequesterWaits(const nim::protocol::CContext& context, std::string* why);

  // Both ports listen and their threads serve them.
  bool IsRunning() const { return running_; }
  // 0 until the ports were taken.
  int Port() const { return port_.load(); }
  int RenamePort() const { return rename_port_.load(); }
  // Whether the connection with this client number still waits.
  bool IsWaiting(unsigned number) const { return mapper_.Contains(number); }
  // Waiting, and its change already handed to the host.
  bool IsWithTheHost(unsigned number) const { return mapper_.HandedOver(number); }
  // The value of kClientConnectorKey in the contexts of this connector's changes.
  const std::string& Instance() const { return instance_; }

 private:
  using Clock = std::chrono::steady_clock;
  class Watch;

  // One attempt at both listening sockets.
  bool OpenSockets(int port, PortClaim::Failure* failure);
  // Both sockets are open: serves them.
  void StartListening();
  void TriggerHelper();
  void TriggerRDNHelper();
  void Watchdog();
  void Serve(unsigned number, std::unique_ptr<nim::trigger::Socket> socket);
  // The verdict time-out of one waiting connection has passed.
  void VerdictOverdue(const SocketMapper::Expired& overdue);
  // The agent of a waiting connection closed it.
  void AgentGone(const SocketMapper::Expired& gone);
  bool TryWithdraw(unsigned number, const std::string& transaction);
  unsigned NextClientNumber();
  // Sends the verdict, waits (bounded) for the agent's byte and closes.
  bool Answer(nim::trigger::Socket& socket, int code, const nim::protocol::CContext* context);
  // Sends a reject and closes at once: used where no thread may block.
  void RejectAndClose(nim::trigger::Socket& socket, const std::string& text);

  const Options options_;
  const std::string instance_;
  Intercept intercept_;
  Withdraw withdraw_;
  std::unique_ptr<nim::trigger::ServerSocket> main_;
  std::unique_ptr<nim::trigger::ServerSocket> rename_;
  std::atomic<bool> running_{false};
  // The sockets were opened once (they may be answered on after a helper ended).
  std::atomic<bool> opened_{false};
  std::atomic<int> port_{0};
  std::atomic<int> rename_port_{0};
  SocketMapper mapper_;

  std::mutex lock_;
  std::condition_variable wake_;
  unsigned counter_ = 0;
  bool stopping_ = false;
  // Sockets in a blocking read, with the moment they are shut down.
  std::map<nim::trigger::Socket*, Clock::time_point> watched_;
  size_t serving_ = 0;

  // stopping_ is the stop request these threads heed; Stop joins them in
  // this order, the serving threads once the helper that starts them ended.
  nim::thread::WorkerThread helper_;
  nim::thread::WorkerGroup servers_;
  nim::thread::WorkerThread rdn_helper_;
  nim::thread::WorkerThread watchdog_;
  // Opens main_ and rename_ and starts the threads above; Stop ends it
  // before it touches either.
  PortClaim claim_;
};

// The context key that names the connector a change came through.
constexpr const char kClientConnectorKey[] = "clientConnector";

// The bytes that answer the agent: 0x02 for an accept, 'd' 3 9 "Gateway
// assigned DN:<dn>" NUL for an accept with the context's _newdn, and
// 'd' 3 'R' <_message> NUL for a reject ("NULL context" without a context).
std::string TriggerAnswerBytes(int code, const nim::protocol::CContext* context);

}  // namespace nim::ldap
