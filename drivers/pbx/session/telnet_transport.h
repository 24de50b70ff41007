#pragma once
// The PBX session over a plain TCP connection to the switch's telnet port.
// It negotiates nothing itself; the connector reads the dialogue.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "session/korv_transport.h"
#include "thread/worker_thread.h"

namespace nim::protocol { class CWinConfigEx; }

namespace nim::pbx {

// The fixed waits of the transport; tests shorten them.
struct TelnetTimings {
  // The pause after each byte in slow-send mode.
  std::chrono::milliseconds byte_pause{300};
  // The wait for data while no response is due; an idle cycle lasts at
  // least this long.
  std::chrono::milliseconds idle_wait{8000};
  // The bound of a connect.
  std::chrono::milliseconds connect_timeout{20000};
};

// Received bytes that no callback consumed are kept up to this many; more
// means the other side talks past anything the session can use, and the
// connection is dropped as lost.
constexpr size_t kMaxPendingBytes = 1 << 20;

// Locks: pending_lock_ guards pending_, callback_ and user_; timeout_lock_
// guards response_timeout_ms_. thread_lock_ guards receiver_ and fd_
// changes made by Open and Close.
class TelnetTransport : public KorvTransport {
 public:
  // Reads "Server" and "Port" (0 means 23) of the section.
  TelnetTransport(nim::protocol::CWinConfigEx* config, const std::string& section, const TelnetTimings& timings = TelnetTimings());
  ~TelnetTransport() override;

  std::mutex* GetLock() override { return &pending_lock_; }
  bool Open() override;
  bool Close() override;
  bool Send(const char* data, size_t length, int responseTimeoutMs) override;
  bool SetSlowSend(bool on) override { return slow_send_.exchange(on); }
  bool IsSlowSend() override { return slow_send_.load(); }
  bool IsConnected() override { return fd_.load() >= 0 && !stop_.load(); }
  void SetCallback(Callback callback, void* user) override;
  void ClearResponseTimeout(bool clear) override;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }

 private:
  void Receive(int fd);
  // Offers the chunk (after what is pending) to the callback; false when
  // the pending text outgrew its cap.
  bool Deliver(const char* data, size_t length);
  void Lost();
  // Stops the receive thread and releases the socket; not from the
  // receive thread itself.
  void JoinReceiver();

  const TelnetTimings timings_;
  std::string host_;
  int port_ = 23;

  std::mutex thread_lock_;
  std::unique_ptr<nim::thread::WorkerThread> receiver_;
  std::atomic<std::thread::id> receiver_id_{};
  std::atomic<int> fd_{-1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> slow_send_{false};

  std::mutex timeout_lock_;
  int response_timeout_ms_ = 0;

  std::mutex pending_lock_;
  std::string pending_;
  Callback callback_ = nullptr;
  void* user_ = nullptr;
};

}  // namespace nim::pbx
