/*
 * Turns the SSH client's notifications into numbered events for one callback, and runs a probe
 * thread that opens and closes a plain TCP connection to the switch at an interval. The client's
 * calls and the probe share state_ under mutex_; whichever notices a loss first sets
 * kDisconnected, so the other stays silent. The callback runs with mutex_ released, so its
 * receiver may query the sink or close the session from inside it.
 */
#include "session/ssh_event_sink.h"

#include <cerrno>

#include "net/tcp.h"
#include "net/tcp_client.h"
#include "protocol/messenger.h"
#include "session/debug_logger.h"
#include "session/ssh_messages.h"

namespace msg = nim::protocol::msg;

namespace nim::pbx {
namespace {

// A probe connect that takes longer than this counts as a failed probe.
constexpr int kProbeConnectTimeoutMs = 5000;
// The probe connects in slices of this length, so that a close waits for
// it no longer than one slice.
constexpr int kProbeSliceMs = 250;

}  // namespace

SshEventSink::SshEventSink(KorvTransport::Callback callback, void* user, const SshSettings& settings,
                           DebugLogger* logger)
    : callback_(callback), user_(user), settings_(settings), logger_(logger) {}

SshEventSink::~SshEventSink() { StopProbe(); }

void SshEventSink::StopProbe() {
  probe_.RequestStop();
  // The probe's own report of a loss can lead back here through the callback, and a thread that
  // joined itself would wait forever.
  if (!OnProbeThread()) probe_.Join();
}

void SshEventSink::Report(int code, const std::string& text) {
  if (callback_ == nullptr) return;
  callback_(user_, text.c_str(), text.size(), code);
}

void SshEventSink::Debug(const char* text) {
  if (settings_.debug_logger && logger_ != nullptr) logger_->Write(text);
}

int SshEventSink::GetState() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

bool SshEventSink::ConnectFailed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void SshEventSink::OnConnected(int error) {
  // Keeps the low 16 bits, the key range of the error table: 0x8007274D becomes 0x274D, which is
  // 10061, connection refused.
  error &= 0xffff;
  if (error != 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = kDisconnected;
      error_ = true;
    }
    Report(2, ssh_messages::SshErrorText(error));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = kConnectCompleted;
    error_ = false;
  }
  Report(1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The callback for event 1 ran without the lock, so a loss may have set kDisconnected
    // meanwhile; that must not be overwritten.
    if (state_ == kConnectCompleted) state_ = kConnected;
  }
  // One probe per session: a reconnect makes a new session and sink.
  if (settings_.test_connect && !probe_started_.exchange(true)) {
    // A probe that could not start counts as ended, or ProbeRunning would stay true.
    if (!probe_.Start([this] { Probe(); })) probe_done_ = true;
  }
}

void SshEventSink::OnDisconnected() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == kDisconnected) return;
    state_ = kDisconnected;
  }
  Report(8);
}

void SshEventSink::OnLoginChallenge() { Report(17); }

void SshEventSink::OnNotice(int number) {
  std::lock_guard<std::mutex> lock(mutex_);
  notice_ = number;
  notice_positive_ = number > 0;
}

void SshEventSink::OnWarning(const std::string& text) { nim::protocol::ConvertMessage(msg::MSG_WARNING, "%s", text.c_str()); }

void SshEventSink::Probe() {
  // Set before the first report, since StopProbe compares against it.
  probe_thread_ = std::this_thread::get_id();
  DebugLogger own(settings_.dsid);
  DebugLogger* logger = logger_ != nullptr ? logger_ : &own;
  while (!probe_.StopRequested()) {
    nim::net::ConnectResult c;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeConnectTimeoutMs);
    for (;;) {
      c = nim::net::ConnectTcpWithin(settings_.server, settings_.port, kProbeSliceMs);
      // Only a connect that timed out is worth another slice.
      if (c.fd >= 0 || c.unresolved || c.error != ETIMEDOUT || probe_.StopRequested() ||
          std::chrono::steady_clock::now() >= until)
        break;
    }
    if (probe_.StopRequested()) {
      if (c.fd >= 0) nim::net::CloseDescriptor(c.fd);
      break;
    }
    if (c.fd < 0) {
      if (settings_.debug_logger) logger->Write("DEBUGGING SSH loss connection in thread BEFORE BREAK");
      bool report = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // False when OnDisconnected came first: event 8 has then told the connector already.
        report = state_ != kDisconnected;
        state_ = kDisconnected;
      }
      if (report) Report(20);
      break;
    }
    nim::net::CloseDescriptor(c.fd);
    probe_.SleepUnlessStopping(settings_.test_interval);
  }
  probe_done_ = true;
}

}  // namespace nim::pbx
