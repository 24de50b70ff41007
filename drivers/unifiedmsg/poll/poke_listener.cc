/*
 * Takes the poke port through claim_, then accepts connections one at a time on a single thread,
 * refuses peers by address, reads one poke from each and runs the poll function on that same
 * thread. Start stores the poll function first, Open then fills listener_ and port_, and only
 * after that does Accepting run, so it uses them without a lock. Stop undoes this in order: the
 * claim, the thread, the socket.
 */
#include "poll/poke_listener.h"

#include <algorithm>
#include <memory>

#include "net/tcp.h"
#include "poll/poke_message.h"
#include "protocol/context.h"
#include "protocol/messenger.h"
#include "triggers/trigger_connector.h"

using nim::protocol::CContext;
using nim::protocol::ConvertMessage;
namespace msg = nim::protocol::msg;

namespace nim::um {

namespace {

constexpr int kWakeMs = 100;

// Closes an accepted connection however its handling ends.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { nim::net::CloseDescriptor(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

PokeListener::PokeListener() : PokeListener(Options()) {}

// options_ is declared before claim_, so the timing is read from the member already filled, not
// from the moved-from parameter.
PokeListener::PokeListener(Options options) : options_(std::move(options)), claim_("PokeListener", "TslMsg", options_.claim_timing) {}

PokeListener::~PokeListener() { Stop(); }

bool PokeListener::Start(PollFunction poll, int port) {
  poll_ = std::move(poll);
  return claim_.Start([this, port](nim::ldap::PortClaim::Failure* failure) { return Open(port, failure); },
                      [this] {
                        // Told before the first poke is taken, so that a host
                        // that waited for this port runs its DSM first.
                        if (options_.listening) options_.listening();
                        thread_.Start([this] { Accepting(); });
                      });
}

bool PokeListener::Open(int port, nim::ldap::PortClaim::Failure* failure) {
  const nim::net::ListenResult listen = nim::net::ListenTcp(port, options_.bind_address.c_str(), 5);
  if (listen.fd < 0) {
    failure->port = port;
    failure->error = listen.error;
    // A malformed address fails the same way on each attempt, so the failure is marked lasting;
    // other errors may pass.
    failure->lasting = listen.bad_address;
    if (listen.bad_address) failure->reason = "not a numeric address: " + options_.bind_address;
    return false;
  }
  listener_ = listen.fd;
  // The port really bound: when port is 0 the system picks one, and Port() must report that.
  port_.store(listen.local_port);
  return true;
}

void PokeListener::Stop() {
  // Nothing opens the port or starts the thread from here on.
  claim_.Stop();
  // Joined before the socket is closed, because Accepting still waits on and accepts from
  // listener_.
  thread_.StopAndJoin();
  if (listener_ >= 0) nim::net::CloseDescriptor(listener_);
  listener_ = -1;
}

bool PokeListener::FromAgentHost(const std::string& address) const {
  // An empty list admits every peer; otherwise the address must match an entry character for
  // character.
  if (options_.agent_addresses.empty()) return true;
  if (std::find(options_.agent_addresses.begin(), options_.agent_addresses.end(), address) !=
      options_.agent_addresses.end()) {
    return true;
  }
  ConvertMessage(msg::MSG_WARNING, "Poke connection from %s refused: not the messaging system's host",
                 address.empty() ? "an unknown address" : address.c_str());
  return false;
}

void PokeListener::Accepting() {
  while (!thread_.StopRequested()) {
    const int ready = nim::net::WaitReadable(listener_, kWakeMs);
    if (ready == 0) continue;
    if (ready < 0) {
      ConvertMessage(msg::MSG_ERROR, "Poke port %d cannot wait for connections", port_.load());
      // Keeps a lasting wait error to about ten attempts and log lines a second.
      thread_.SleepUnlessStopping(std::chrono::milliseconds(kWakeMs));
      continue;
    }
    int error = 0;
    int peer_port = 0;
    std::string peer_address;
    const int fd = nim::net::AcceptTcp(listener_, &error, &peer_port, &peer_address);
    if (fd < 0) continue;
    // Closes the descriptor at the end of each round, including the round that refuses the peer.
    const Connection connection(fd);
    if (!FromAgentHost(peer_address)) continue;
    OnPoke(connection.fd());
  }
}

size_t PokeListener::ReceiveBefore(int fd, char* buffer, size_t size, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (thread_.StopRequested()) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // With 250 ms left the waits are about 100, 100 and 50 ms: a stop is noticed between them and
    // the deadline is kept.
    const int ready = nim::net::WaitReadable(fd, static_cast<int>(std::min<long long>(left.count(), kWakeMs)));
    if (ready == 0) continue;
    if (ready < 0) return 0;
    int error = 0;
    const long n = nim::net::ReceiveSome(fd, buffer, size, &error);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
}

bool PokeListener::OnPoke(int fd) {
  // One deadline covers digits and body, so a peer sending byte by byte cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + options_.read_timeout;
  std::string body;
  const bool read = ReadPokeMessage(
      [&](char* buffer, size_t size) { return ReceiveBefore(fd, buffer, size, deadline); }, &body);
  if (!read) {
    // A read cut short by Stop is no bad poke: it gets neither warning nor answer.
    if (thread_.StopRequested()) return false;
    ConvertMessage(msg::MSG_WARNING, "Error reading from socket");
    const CContext empty;
    const std::string answer = nim::ldap::TriggerAnswerBytes(nim::ldap::TriggerConnector::kRejected, &empty);
    int error = 0;
    size_t sent = 0;
    // One send may take only part of the answer, so the rest is offered again from sent.
    while (sent < answer.size()) {
      const long n = nim::net::SendSome(fd, answer.data() + sent, answer.size() - sent, &error);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // The peer's closing byte, awaited for a bounded time.
    char closing = 0;
    ReceiveBefore(fd, &closing, 1, std::chrono::steady_clock::now() + options_.close_timeout);
    return false;
  }
  try {
    if (IsPoke(body)) {
      ConvertMessage(msg::MSG_TRACE, "I have been poked by Quillo");
      // Accepting takes no further connection until the poll returns; a poke without a poller
      // still counts as handled.
      if (!poll_ || !poll_()) ConvertMessage(msg::MSG_INFO, "Quillo poke ignored: no poller is running");
    } else {
      ConvertMessage(msg::MSG_WARNING, "Invalid Quillo Poke");
    }
  } catch (...) {
    // An exception let through here would leave Accepting and end its loop.
    ConvertMessage(msg::MSG_INFO,
                   " ************ Exception during handling of intercepted object in Trigger(). Update failed");
    return false;
  }
  return true;
}

}  // namespace nim::um
