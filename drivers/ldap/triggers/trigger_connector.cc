#include "triggers/trigger_connector.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <system_error>

#include "protocol/messenger.h"
#include "trigger/exceptions.h"

using nim::protocol::CContext;
using nim::protocol::ConvertMessage;
namespace msg = nim::protocol::msg;

using nim::trigger::Exception;
using nim::trigger::ServerSocket;
using nim::trigger::Socket;

namespace nim::ldap {

namespace {

constexpr unsigned kLastClientNumber = 100000001;
constexpr char kKeyFieldsRefused[] = "Changes on the key fields are not allowed";
constexpr char kNoVerdict[] = "No verdict was reached for this change in time; it was not applied";
constexpr char kShuttingDown[] = "The gateway is shutting down; the change was not applied";
constexpr char kCannotServe[] = "The gateway cannot serve this connection now; the change was not applied";
constexpr char kShuttingDownPassedOn[] =
    "The gateway is shutting down; the change was already passed on and its outcome is unknown";

// A name no other connector, in this process or a restarted one, is likely to have.
std::string NewInstanceName() {
  static std::atomic<unsigned> sequence{0};
  std::random_device random;
  const uint64_t high = (static_cast<uint64_t>(random()) << 32) | random();
  char text[40];
  std::snprintf(text, sizeof text, "%016llx-%u", static_cast<unsigned long long>(high), ++sequence);
  return text;
}

bool IsTransactionNumber(const std::string& text) {
  if (text.empty() || text.size() > 18) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string RejectBytes(const std::string& text) {
  std::string bytes = "d\x03R";
  bytes += text;
  bytes.push_back('\0');
  return bytes;
}

}  // namespace

std::string TriggerAnswerBytes(int code, const CContext* context) {
  if (code == TriggerConnector::kRejected) {
    return RejectBytes(context ? context->Get("_message") : std::string("NULL context"));
  }
  const std::string dn = context ? context->Get("_newdn") : std::string();
  if (dn.empty()) return std::string(1, '\x02');
  std::string bytes = "d\x03\x09";
  bytes += "Gateway assigned DN:" + dn;
  bytes.push_back('\0');
  return bytes;
}

// Registers a socket for a blocking read: the watchdog shuts it down when
// the deadline passes, and Stop at once. Unregisters before the socket can
// be closed, so the watchdog never touches a closed socket.
class TriggerConnector::Watch {
 public:
  Watch(TriggerConnector& connector, Socket& socket, std::chrono::milliseconds timeout)
      : connector_(connector), socket_(&socket) {
    std::lock_guard<std::mutex> guard(connector_.lock_);
    if (connector_.stopping_) socket.shutdown();
    connector_.watched_[socket_] = Clock::now() + timeout;
    connector_.wake_.notify_all();
  }
  ~Watch() {
    std::lock_guard<std::mutex> guard(connector_.lock_);
    connector_.watched_.erase(socket_);
  }
  // Moves the moment the socket is shut down.
  void Extend(Clock::time_point deadline) {
    std::lock_guard<std::mutex> guard(connector_.lock_);
    connector_.watched_[socket_] = deadline;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  TriggerConnector& connector_;
  Socket* socket_;
};

TriggerConnector::TriggerConnector() : TriggerConnector(Options()) {}

TriggerConnector::TriggerConnector(Options options)
    : options_(std::move(options)), instance_(NewInstanceName()), claim_("TriggerConnector", "RIRuriz", options_.claim_timing) {}

TriggerConnector::~TriggerConnector() { Stop(); }

bool TriggerConnector::Start(Intercept intercept, int port, Withdraw withdraw) {
  intercept_ = std::move(intercept);
  withdraw_ = std::move(withdraw);
  counter_ = 0;
  return claim_.Start([this, port](PortClaim::Failure* failure) { return OpenSockets(port, failure); },
                      [this] { StartListening(); });
}

bool TriggerConnector::OpenSockets(int port, PortClaim::Failure* failure) {
  // The rename listener sits ten ports above the main one. With port 0
  // ("any free port") the port ten above the one given may be taken: the
  // pair is then tried again elsewhere.
  for (int attempt = 1;; ++attempt) {
    int trying = port;
    try {
      main_ = std::make_unique<ServerSocket>(port, options_.bind_address.c_str());
      trying = main_->localPort() + 10;
      rename_ = std::make_unique<ServerSocket>(trying, options_.bind_address.c_str());
      return true;
    } catch (const nim::trigger::IOException& error) {
      main_.reset();
      rename_.reset();
      if (port == 0 && attempt < 20) continue;
      failure->port = trying;
      failure->error = error.error;
      // Not a socket error: an address that is not a numeric one.
      failure->lasting = error.error == 0;
      if (failure->lasting) failure->reason = error.text;
      return false;
    } catch (const Exception&) {
      main_.reset();
      rename_.reset();
      failure->port = trying;
      failure->lasting = true;
      failure->reason = "the socket could not be created";
      return false;
    }
  }
}

void TriggerConnector::StartListening() {
  port_.store(main_->localPort());
  rename_port_.store(rename_->localPort());
  opened_.store(true);
  running_ = true;
  {
    // A connector being stopped tells nobody it listens.
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
  }
  // Told before the first connection is taken (the agent's connections
  // wait in the socket's backlog meanwhile): a host that waited for this
  // port runs its DSM on being told, and a change taken before would find
  // it in device error and be refused.
  if (options_.listening) options_.listening();
  helper_.Start([this] { TriggerHelper(); });
  rdn_helper_.Start([this] { TriggerRDNHelper(); });
  watchdog_.Start([this] { Watchdog(); });
}

void TriggerConnector::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    stopping_ = true;
    // Wakes a helper blocked reading a message or awaiting a closing byte.
    for (auto& [socket, deadline] : watched_) socket->shutdown();
    wake_.notify_all();
  }
  // No socket is opened, and no thread started, from here on.
  claim_.Stop();
  if (main_) main_->shutdown();
  if (rename_) rename_->shutdown();
  helper_.StopAndJoin();
  servers_.StopAndJoin();
  rdn_helper_.StopAndJoin();
  watchdog_.StopAndJoin();
  running_ = false;
  for (auto& waiting : mapper_.TakeAll()) {
    // A change still queued in the host is withdrawn, so that it cannot
    // leave after its agent was told it did not.
    const bool kept = waiting.transaction.empty() || TryWithdraw(waiting.number, waiting.transaction);
    RejectAndClose(*waiting.socket, kept ? kShuttingDown : kShuttingDownPassedOn);
  }
  if (main_) main_->close();
  if (rename_) rename_->close();
}

bool TriggerConnector::FromAgentHost(const std::string& address) const {
  if (options_.agent_addresses.empty()) return true;
  for (const std::string& allowed : options_.agent_addresses) {
    if (allowed == address) return true;
  }
  ConvertMessage(msg::MSG_WARNING, "Trigger connection from %s refused: not the trigger agent's host",
                 address.empty() ? "an unknown address" : address.c_str());
  return false;
}

unsigned TriggerConnector::NextClientNumber() {
  std::lock_guard<std::mutex> guard(lock_);
  counter_ = counter_ >= kLastClientNumber ? 1 : counter_ + 1;
  return counter_;
}

void TriggerConnector::TriggerHelper() {
  for (;;) {
    std::unique_ptr<Socket> socket;
    try {
      socket = main_->accept();
    } catch (const Exception&) {
      running_ = false;
      std::lock_guard<std::mutex> guard(lock_);
      if (!stopping_) {
        ConvertMessage(msg::MSG_INFO, "****** TriggerHelper terminating because of exception ******");
      }
      ConvertMessage(msg::MSG_INFO, "****** TriggerHelper exiting ******");
      return;
    }
    if (!FromAgentHost(socket->peerAddress())) {
      socket->close();
      continue;
    }
    servers_.JoinFinished();
    // Numbered in the order the agent connected.
    const unsigned number = NextClientNumber();
    std::unique_lock<std::mutex> guard(lock_);
    // A free place first: a silent peer holds one place for its time-outs,
    // never the listener.
    wake_.wait(guard, [this] { return stopping_ || serving_ < options_.max_serving; });
    if (stopping_) {
      guard.unlock();
      RejectAndClose(*socket, kShuttingDown);
      continue;
    }
    ++serving_;
    // Kept here until the thread has it: a thread that cannot start leaves
    // the connection to be refused.
    std::shared_ptr<std::unique_ptr<Socket>> handed = std::make_shared<std::unique_ptr<Socket>>(std::move(socket));
    bool started = false;
    try {
      started = servers_.Start([this, number, handed]() {
        std::unique_ptr<Socket> peer = std::move(*handed);
        try {
          Serve(number, std::move(peer));
        } catch (...) {
          ConvertMessage(msg::MSG_INFO,
                         " ************ Exception during handling of intercepted object in Trigger(). Update failed");
        }
        std::lock_guard<std::mutex> done_guard(lock_);
        --serving_;
        wake_.notify_all();
      });
    } catch (const std::system_error&) {
      started = false;
    }
    if (!started) {
      --serving_;
      guard.unlock();
      ConvertMessage(msg::MSG_ERROR, "No thread to serve trigger connection %u: refused", number);
      if (*handed) RejectAndClose(**handed, kCannotServe);
    }
  }
}

void TriggerConnector::Serve(unsigned number, std::unique_ptr<Socket> socket) {
  CContext context;
  context.Set("clientNumber", std::to_string(number));
  context.Set(kClientConnectorKey, instance_);
  ConvertMessage(msg::MSG_INFO, "Serving connection: %u", number);

  std::unique_ptr<TriggerMessage> message;
  try {
    const Clock::time_point accepted = Clock::now();
    Watch watch(*this, *socket, options_.first_byte_timeout < options_.read_timeout ? options_.first_byte_timeout
                                                                                     : options_.read_timeout);
    bool started = false;
    Socket& peer = *socket;
    message = std::make_unique<TriggerMessage>(
        [&](char* buffer, size_t size) {
          const size_t got = peer.receive(buffer, size);
          if (!started && got > 0) {
            started = true;
            watch.Extend(accepted + options_.read_timeout);
          }
          return got;
        },
        options_.max_body);
  } catch (const Exception&) {
    ConvertMessage(msg::MSG_WARNING, "Trigger fields exception, Abandoning connection: %u", number);
    Answer(*socket, kRejected, &context);
    return;
  }
  const std::string dn = message->dn();
  // An agent that gave up while its message waited to be read (this
  // process stopped, or busy) is told nothing: its change is not passed on.
  if (socket->peerClosed()) {
    ConvertMessage(msg::MSG_WARNING,
                   "The agent stopped waiting for its change of %s (connection %u) before it was read: the "
                   "change is refused and not passed on",
                   dn.c_str(), number);
    socket->close();
    return;
  }

  mapper_.Register(number, std::move(socket), Clock::now() + options_.verdict_timeout, dn);
  {
    // The watchdog may be sleeping towards a later deadline than this one.
    std::lock_guard<std::mutex> guard(lock_);
    wake_.notify_all();
  }
  std::string result;
  try {
    result = intercept_(*message, context);
  } catch (...) {
    result.clear();
  }
  message.reset();
  if (!result.empty() && result[0] >= '0' && result[0] <= '9') {
    // The host's number for the change; a driver that does not name it
    // answers with the number itself.
    std::string transaction = context.Get("_tid");
    if (transaction.empty() && IsTransactionNumber(result)) transaction = result;
    if (!IsTransactionNumber(transaction)) transaction.clear();
    std::unique_ptr<SocketMapper::Waiting> answered = mapper_.SetTransaction(number, transaction);
    // The host answered while the driver was still handing the change over.
    if (answered) Answer(*answered->socket, answered->code, &answered->context);
    return;
  }

  // The host may have answered already; then there is nothing left to take.
  std::unique_ptr<Socket> waiting = mapper_.Take(number);
  if (!waiting) return;
  ConvertMessage(msg::MSG_WARNING, "The change of %s (connection %u) is refused: %s", dn.c_str(), number,
                 context.Get("_message").c_str());
  ConvertMessage(msg::MSG_TRACE, "Eliminating connection entry: %u", number);
  Answer(*waiting, kRejected, &context);
}

void TriggerConnector::TriggerRDNHelper() {
  const std::string refusal = RejectBytes(kKeyFieldsRefused);
  for (;;) {
    std::unique_ptr<Socket> socket;
    try {
      socket = rename_->accept();
    } catch (const Exception&) {
      std::lock_guard<std::mutex> guard(lock_);
      if (!stopping_) {
        ConvertMessage(msg::MSG_INFO, "****** TriggerRDNHelper terminating because of exception ******");
      }
      ConvertMessage(msg::MSG_INFO, "****** TriggerRDNHelper exiting ******");
      return;
    }
    if (!FromAgentHost(socket->peerAddress())) {
      socket->close();
      continue;
    }
    try {
      socket->sendAll(refusal.data(), refusal.size());
      Watch watch(*this, *socket, options_.close_timeout);
      char byte = 0;
      socket->receive(&byte, 1);
    } catch (const Exception&) {
      ConvertMessage(msg::MSG_INFO, "****** TriggerRDNHelper couldn't close the client socket ******");
    }
    socket->close();
  }
}

void TriggerConnector::Watchdog() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = mapper_.NextDeadline();
    for (auto& [socket, deadline] : watched_) {
      if (deadline <= now) socket->shutdown();
      else if (deadline < next) next = deadline;
    }
    guard.unlock();
    for (const auto& overdue : mapper_.Expire(now, now + options_.verdict_timeout)) VerdictOverdue(overdue);
    for (const auto& closed : mapper_.Closed()) AgentGone(closed);
    guard.lock();
    // Registrations notify wake_, so a far deadline never hides a near one.
    const Clock::time_point cap = Clock::now() + std::chrono::seconds(1);
    wake_.wait_until(guard, next < cap ? next : cap);
  }
}

void TriggerConnector::VerdictOverdue(const SocketMapper::Expired& overdue) {
  // Still being handed over: the driver answers within its lock time-out.
  if (!overdue.handed_over) return;
  // Its agent no longer counts on a verdict: from now on the change is not
  // validated (one validated already goes on).
  mapper_.MarkStopped(overdue.number);
  if (!overdue.transaction.empty() && !TryWithdraw(overdue.number, overdue.transaction)) {
    if (overdue.validated) {
      ConvertMessage(msg::MSG_WARNING,
                     "No verdict for connection %u in time, but its change %s of %s is already with the router "
                     "and validated: still waiting for its verdict",
                     overdue.number, overdue.transaction.c_str(), overdue.dn.c_str());
      return;
    }
    // Its validation refuses it, and that reject is the verdict it waits for.
    ConvertMessage(msg::MSG_WARNING,
                   "No verdict for connection %u in time, and its change %s of %s is already with the router: "
                   "its validation here refuses it; waiting for that verdict",
                   overdue.number, overdue.transaction.c_str(), overdue.dn.c_str());
    return;
  }
  std::unique_ptr<Socket> socket = mapper_.TakeIfTransaction(overdue.number, overdue.transaction);
  if (!socket) return;  // answered meanwhile
  ConvertMessage(msg::MSG_WARNING, "No verdict for connection %u in time: rejecting the change", overdue.number);
  RejectAndClose(*socket, kNoVerdict);
}

void TriggerConnector::AgentGone(const SocketMapper::Expired& gone) {
  if (gone.validated) {
    // Validated, so the router passes it on: the directory lacks what the
    // other stores get unless the entry is changed again.
    ConvertMessage(msg::MSG_ERROR,
                   "The agent stopped waiting for its change %s of %s (connection %u) after the change was "
                   "validated: the other stores get it, the directory does not hold it; change the entry in "
                   "the directory again to bring them together",
                   gone.transaction.c_str(), gone.dn.c_str(), gone.number);
    return;
  }
  if (!gone.transaction.empty() && !TryWithdraw(gone.number, gone.transaction)) {
    ConvertMessage(msg::MSG_WARNING,
                   "The agent stopped waiting for its change %s of %s (connection %u): the change is already "
                   "with the router; its validation here refuses it",
                   gone.transaction.c_str(), gone.dn.c_str(), gone.number);
    return;
  }
  std::unique_ptr<Socket> socket = mapper_.TakeIfTransaction(gone.number, gone.transaction);
  if (!socket) return;  // answered meanwhile
  ConvertMessage(msg::MSG_WARNING,
                 "The agent stopped waiting for its change of %s (connection %u): the change is refused and "
                 "not passed on",
                 gone.dn.c_str(), gone.number);
  socket->close();
}

bool TriggerConnector::RequesterWaits(const CContext& context, std::string* why) {
  const std::string number_text = context.Get("clientNumber");
  const std::string transaction = context.Get("_tid");
  unsigned long number = 0;
  try {
    number = std::stoul(number_text);
  } catch (const std::exception&) {
    number = 0;
  }
  std::string dn;
  SocketMapper::Requester requester = SocketMapper::Requester::kUnknown;
  if (context.Get(kClientConnectorKey) == instance_ && number != 0 && number <= kLastClientNumber) {
    requester = mapper_.Validate(static_cast<unsigned>(number), transaction, &dn);
  }
  if (requester == SocketMapper::Requester::kWaits) return true;
  const std::string entry = dn.empty() ? "change " + transaction : "change " + transaction + " of " + dn;
  const std::string reason =
      requester == SocketMapper::Requester::kStopped
          ? "The agent stopped waiting for the " + entry + " (connection " + number_text +
                " closed, or its time passed) before it was validated: it is refused and not passed on"
          : "No agent waits for the " + entry + " on connection " + number_text +
                " of this listener any more: it is refused and not passed on";
  ConvertMessage(msg::MSG_WARNING, "%s", reason.c_str());
  if (why != nullptr) *why = reason;
  return false;
}

bool TriggerConnector::TryWithdraw(unsigned number, const std::string& transaction) {
  if (!withdraw_) return false;
  try {
    return withdraw_(std::to_string(number), transaction, instance_) == Withdrawal::kWithdrawn;
  } catch (...) {
    return false;
  }
}

bool TriggerConnector::Answer(Socket& socket, int code, const CContext* context) {
  std::unique_lock<std::timed_mutex> writes_held;
  if (code == kAccepted && options_.writes) {
    writes_held = std::unique_lock<std::timed_mutex>(*options_.writes, std::defer_lock);
    if (!writes_held.try_lock_for(options_.close_timeout)) {
      ConvertMessage(msg::MSG_WARNING,
                     "The driver's writes could not be held while the agent makes its accepted change: another "
                     "write took longer than %lld ms; a change from another store may be checked against the "
                     "directory before the agent's change is in it",
                     static_cast<long long>(options_.close_timeout.count()));
    }
  }
  const std::string bytes = TriggerAnswerBytes(code, context);
  try {
    socket.sendAll(bytes.data(), bytes.size());
    Watch watch(*this, socket, options_.close_timeout);
    char byte = 0;
    socket.receive(&byte, 1);
  } catch (const Exception&) {
    socket.close();
    return false;
  }
  socket.close();
  return true;
}

void TriggerConnector::RejectAndClose(Socket& socket, const std::string& text) {
  const std::string bytes = RejectBytes(text);
  try {
    socket.sendAll(bytes.data(), bytes.size());
  } catch (const Exception&) {
    // The agent has gone; closing is all that is left.
  }
  socket.close();
}

bool TriggerConnector::AnswerCommit(CContext* context, int code) {
  if (!running_ && !opened_) return false;
  const std::string number_text = context ? context->Get("clientNumber", "none") : std::string("none");
  if (number_text == "none") {
    ConvertMessage(msg::MSG_ERROR, "No connection number in context - failing commit");
    return false;
  }
  unsigned long number = 0;
  try {
    number = std::stoul(number_text);
  } catch (const std::exception&) {
    number = 0;
  }
  // A verdict for a change another connector took (one before a driver
  // reload, whose client numbers started at 1 as well) answers nobody here.
  if (context->Get(kClientConnectorKey) != instance_) {
    ConvertMessage(msg::MSG_WARNING, "Verdict for connection %s of another trigger listener ignored",
                   number_text.c_str());
    return false;
  }
  std::unique_ptr<Socket> socket;
  const SocketMapper::Verdict verdict =
      number != 0 && number <= kLastClientNumber
          ? mapper_.TakeForVerdict(static_cast<unsigned>(number), context->Get("_tid"), code, *context, &socket)
          : SocketMapper::Verdict::kUnknown;
  switch (verdict) {
    case SocketMapper::Verdict::kTaken:
      return Answer(*socket, code, context);
    case SocketMapper::Verdict::kDeferred:
      return true;
    case SocketMapper::Verdict::kStale:
      ConvertMessage(msg::MSG_WARNING, "Verdict for transaction %s does not belong to connection %s: ignored",
                     context->Get("_tid").c_str(), number_text.c_str());
      return false;
    case SocketMapper::Verdict::kUnknown:
      break;
  }
  ConvertMessage(msg::MSG_ERROR, "Count not retrieve client socket from SocketMapper");
  return false;
}

}  // namespace nim::ldap
