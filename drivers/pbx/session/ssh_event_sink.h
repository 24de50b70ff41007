#pragma once
// The SSH client's notifications turned into session event codes for the
// connector, and the connection probe that notices an unreachable switch
// between commands.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "session/korv_transport.h"
#include "ssh/ssh_client.h"
#include "thread/worker_thread.h"

namespace nim::pbx {

class DebugLogger;

// The settings of an SSH connection (section `_connection_`).
struct SshSettings {
  std::string server;
  int port = 5022;
  std::string login;
  std::string password;
  bool debug_file = false;
  bool debug_logger = false;
  std::string dsid = "unknown";
  bool test_connect = true;
  std::chrono::milliseconds test_interval{30000};
};

// state_ and the notice are guarded by mutex_. The sink belongs to one
// session and outlives the threads that call it: the client's calls end
// before the session drops the client, and the probe is joined here.
class SshEventSink : public nim::ssh::SshNotifications {
 public:
  enum State { kConnected = 0, kConnectCompleted = 1, kDisconnected = 2 };

  SshEventSink(KorvTransport::Callback callback, void* user, const SshSettings& settings, DebugLogger* logger);
  ~SshEventSink() override;
  SshEventSink(const SshEventSink&) = delete;
  SshEventSink& operator=(const SshEventSink&) = delete;

  void OnConnected(int error) override;
  void OnDisconnected() override;
  void OnLoginChallenge() override;
  void OnNotice(int number) override;
  void OnWarning(const std::string& text) override;

  int GetState();
  bool ConnectFailed();
  // Whether a probe was started and has not ended.
  bool ProbeRunning() { return probe_started_ && !probe_done_; }
  // Ends the probe; joins it unless called from the probe itself.
  void StopProbe();
  bool OnProbeThread() const { return probe_thread_.load() == std::this_thread::get_id(); }

 private:
  void Probe();
  void Report(int code, const std::string& text = std::string());
  void Debug(const char* text);

  const KorvTransport::Callback callback_;
  void* const user_;
  const SshSettings settings_;
  DebugLogger* const logger_;
  std::mutex mutex_;
  int state_ = kDisconnected;
  bool error_ = false;
  int notice_ = 0;
  bool notice_positive_ = false;
  std::atomic<bool> probe_started_{false};
  std::atomic<bool> probe_done_{false};
  std::atomic<std::thread::id> probe_thread_{};
  nim::thread::WorkerThread probe_;
};

}  // namespace nim::pbx
