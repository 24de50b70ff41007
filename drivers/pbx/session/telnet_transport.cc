/*
 * Carries the switch dialogue over a TCP socket, with one receive thread per connection. Open
 * connects and starts the thread; Receive waits for bytes and hands them to Deliver, which keeps
 * whatever the callback leaves and offers it again with the next chunk. Close raises stop_ and
 * shuts the socket down to wake the loop; JoinReceiver joins the thread before it closes the
 * descriptor, because a closed number could be reused for something else. A connection that fails
 * on its own ends in Lost, where the callback gets a null text.
 */
#include "session/telnet_transport.h"

#include <algorithm>

#include "driver/korv_messages.h"
#include "net/tcp_client.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"

using nim::protocol::CWinConfigEx;
using nim::protocol::ConvertMessage;
namespace msg = nim::protocol::msg;

namespace nim::pbx {
namespace {

constexpr size_t kReadChunk = 240;

void IssueSocketError(int code) {
  ConvertMessage(msg::MSG_ERROR, "%s",
                 messages::FormatText(messages::SocketErrorTextId(code), code).c_str());
}

}  // namespace

TelnetTransport::TelnetTransport(CWinConfigEx* config, const std::string& section, const TelnetTimings& timings)
    : timings_(timings) {
  messages::RegisterDriverTexts();
  if (config != nullptr) {
    host_ = config->GetString(section.c_str(), "Server", "");
    port_ = config->GetInt(section.c_str(), "Port", 0);
  }
  if (port_ == 0) port_ = 23;
}

TelnetTransport::~TelnetTransport() {
  Close();
  JoinReceiver();
}

// The thread object is moved out under the lock and joined outside it. A second call finds neither
// a thread nor a descriptor and does nothing, which Open and the destructor rely on when they call
// it again after Close.
void TelnetTransport::JoinReceiver() {
  std::unique_ptr<nim::thread::WorkerThread> receiver;
  {
    std::lock_guard<std::mutex> lock(thread_lock_);
    receiver = std::move(receiver_);
  }
  if (receiver) receiver->StopAndJoin();
  const int fd = fd_.exchange(-1);
  if (fd >= 0) nim::net::CloseDescriptor(fd);
}

bool TelnetTransport::Open() {
  // A reopened session first ends the old one: its receive thread is
  // stopped and joined, not given a pause and trusted to have gone.
  Close();
  JoinReceiver();
  // Reset only after the join: an old receive thread still running would see the flag cleared and
  // carry on.
  stop_ = false;
  const nim::net::ConnectResult connected =
      nim::net::ConnectTcpWithin(host_, port_, static_cast<int>(timings_.connect_timeout.count()));
  if (connected.fd < 0) {
    IssueSocketError(nim::net::SocketErrorCode(connected.error));
    return false;
  }
  fd_ = connected.fd;
  auto receiver = std::make_unique<nim::thread::WorkerThread>();
  const int fd = connected.fd;
  if (!receiver->Start([this, fd] { Receive(fd); })) {
    fd_ = -1;
    nim::net::CloseDescriptor(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(thread_lock_);
  receiver_ = std::move(receiver);
  return true;
}

bool TelnetTransport::Close() {
  stop_ = true;
  const int fd = fd_.load();
  // Shutting the socket down wakes the receive thread's wait; the
  // descriptor itself is released once that thread has ended.
  if (fd >= 0) nim::net::ShutdownDescriptor(fd);
  // A callback may call Close on the receive thread, which cannot join itself. Then only the flag
  // and the shutdown take effect, and a later call from another thread releases the rest.
  if (receiver_id_.load() != std::this_thread::get_id()) JoinReceiver();
  return true;
}

// SendSome may take only part of the text, so the loop goes on from what was sent. In slow mode
// every piece is one byte with a pause after it, the last one included: 6 bytes at 300 ms hold the
// caller for at least 1800 ms. On false, some bytes may already have gone out.
bool TelnetTransport::Send(const char* data, size_t length, int responseTimeoutMs) {
  if (fd_.load() < 0 && stop_.load()) return length == 0;
  {
    std::lock_guard<std::mutex> lock(timeout_lock_);
    response_timeout_ms_ = responseTimeoutMs;
  }
  size_t sent = 0;
  while (sent < length) {
    const int fd = fd_.load();
    if (fd < 0 || stop_.load()) break;
    const size_t piece = slow_send_.load() ? 1 : length - sent;
    int error = 0;
    const long n = nim::net::SendSome(fd, data + sent, piece, &error);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
    if (slow_send_.load()) std::this_thread::sleep_for(timings_.byte_pause);
  }
  return sent == length;
}

void TelnetTransport::SetCallback(Callback callback, void* user) {
  std::lock_guard<std::mutex> lock(pending_lock_);
  callback_ = callback;
  user_ = user;
}

void TelnetTransport::ClearResponseTimeout(bool clear) {
  if (!clear) return;
  std::lock_guard<std::mutex> lock(timeout_lock_);
  response_timeout_ms_ = 0;
}

// The callback sees all pending text, not just the new chunk, and returns how much it used. With
// 100 bytes kept and 240 new it gets 340; if it returns 300, the last 40 wait for the next chunk.
// It runs with pending_lock_ held, which is not recursive, so it must not call SetCallback.
bool TelnetTransport::Deliver(const char* data, size_t length) {
  std::lock_guard<std::mutex> lock(pending_lock_);
  pending_.append(data, length);
  if (callback_ != nullptr) {
    const size_t consumed = callback_(user_, pending_.data(), pending_.size(), 0);
    pending_.erase(0, std::min(consumed, pending_.size()));
  }
  return pending_.size() <= kMaxPendingBytes;
}

// The pair is copied under the lock and called outside it, so here, unlike in Deliver, the
// callback may take pending_lock_.
void TelnetTransport::Lost() {
  Callback callback;
  void* user;
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    callback = callback_;
    user = user_;
  }
  if (callback != nullptr) callback(user, nullptr, 0, 0);
}

void TelnetTransport::Receive(int fd) {
  receiver_id_ = std::this_thread::get_id();
  bool zero_once = false;
  bool delivered = true;
  bool lost = false;
  auto cycle_start = std::chrono::steady_clock::now();
  while (!stop_.load()) {
    // An idle cycle lasts at least the idle wait, so a socket that keeps
    // reporting nothing is never polled in a spin.
    if (!delivered) {
      // With an idle wait of 8000 ms and 10 ms already spent, about 7990 ms remain, slept in
      // slices of at most 20 ms so that a stop is noticed soon. After a longer cycle the rest is
      // negative and nothing is slept.
      const auto rest = timings_.idle_wait - (std::chrono::steady_clock::now() - cycle_start);
      const auto until = std::chrono::steady_clock::now() + rest;
      while (!stop_.load() && std::chrono::steady_clock::now() < until) {
        const std::chrono::steady_clock::duration left = until - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
      }
      if (stop_.load()) break;
    }
    delivered = false;
    cycle_start = std::chrono::steady_clock::now();
    int timeout_ms;
    {
      std::lock_guard<std::mutex> lock(timeout_lock_);
      timeout_ms = response_timeout_ms_;
    }
    const int ready = nim::net::WaitReadable(fd, timeout_ms > 0 ? timeout_ms : static_cast<int>(timings_.idle_wait.count()));
    if (stop_.load()) break;
    if (ready < 0) continue;
    if (ready == 0) {
      // Silence is a loss only while a response is due. The timeout is read once per cycle, so a
      // change counts from the next wait on.
      if (timeout_ms > 0) {
        ConvertMessage(msg::MSG_ERROR, "%s", messages::FormatText(messages::IDS_RESPONSE_TIMEOUT).c_str());
        nim::net::ShutdownDescriptor(fd);
        lost = true;
        break;
      }
      delivered = true;  // a full idle wait needs no pause after it
      continue;
    }
    int error = 0;
    const long waiting = nim::net::BytesWaiting(fd, &error);
    if (waiting < 0) {
      lost = true;
      break;
    }
    if (waiting == 0) {
      // Readable twice with nothing waiting: the peer closed.
      if (zero_once) {
        lost = true;
        break;
      }
      // delivered is still false, so the second look comes only after the rest of the idle wait;
      // data in between resets the flag.
      zero_once = true;
      continue;
    }
    zero_once = false;
    char chunk[kReadChunk];
    const long n = nim::net::ReceiveSome(fd, chunk, sizeof chunk, &error);
    if (n < 0) {
      const int code = nim::net::SocketErrorCode(error);
      // These codes end the cycle, not the session: the loop tries again after the idle pause.
      if (code == 10004 || code == 10035 || code == 10036 || code == 10060) continue;
      lost = true;
      break;
    }
    if (n == 0) continue;
    delivered = true;
    if (!Deliver(chunk, static_cast<size_t>(n))) {
      lost = true;
      break;
    }
  }
  // A session the owner closed ends quietly; a lost one is reported once.
  if (lost) {
    // Set before the callback runs, so IsConnected is already false when the owner hears of the
    // loss.
    stop_ = true;
    Lost();
  }
}

}  // namespace nim::pbx
