#pragma once
// The PBX session over SSH. `SshStream` is the connector's transport: each
// open makes an `SshSession`, whose `SshControlWorker` creates, configures
// and connects an SSH client on a worker thread of its own, and starts the
// reader loop; every outcome reaches the connector as a session event
// code through its callback.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "session/korv_transport.h"
#include "session/ssh_event_sink.h"
#include "ssh/ssh_client.h"
#include "thread/worker_thread.h"

namespace nim::protocol {
class CWinConfigEx;
}

namespace nim::pbx {

class DebugLogger;

// What an SSH session is built from; tests replace the client and shorten
// the waits.
struct SshOptions {
  // Makes the client; null means it cannot be made.
  std::function<std::unique_ptr<nim::ssh::SshClient>()> client_factory = [] {
    return nim::ssh::CreateLibsshClient();
  };
  // The longest wait of one read, so the reader never spins and a close
  // is noticed soon.
  std::chrono::milliseconds read_wait{50};
  // Replaces TestSSHConnectInterval when set.
  std::chrono::milliseconds probe_interval{0};
  // Holds the known-hosts file and the client's debug file; empty: the
  // installation root.
  std::string folder;
};

// A thread that runs `Run` until it returns; `WaitStop` asks it to stop
// and joins it.
class ThreadRunner {
 public:
  ThreadRunner() = default;
  ThreadRunner(const ThreadRunner&) = delete;
  ThreadRunner& operator=(const ThreadRunner&) = delete;
  virtual ~ThreadRunner() { WaitStop(); }

  bool Start();
  // Never called from the runner's own thread.
  void WaitStop();
  bool StopRequested() const { return thread_.StopRequested(); }
  bool OnRunnerThread() const { return id_.load() == std::this_thread::get_id(); }

 protected:
  virtual void Run() = 0;
  bool Pause(std::chrono::milliseconds duration) { return thread_.SleepUnlessStopping(duration); }

 private:
  nim::thread::WorkerThread thread_;
  std::atomic<std::thread::id> id_{};
};

// Wraps the client: its failures become event codes. Send, Receive and
// Disconnect run on the calling thread; the client serialises them.
class SshControlWorker {
 public:
  SshControlWorker(const SshSettings& settings, const SshOptions& options, KorvTransport::Callback callback,
                   void* user, SshEventSink* sink);
  // Creates and connects the client; false when it cannot be created.
  bool Execute();
  void Send(const char* text, size_t length);
  size_t Receive(char* buffer, size_t count);
  void Disconnect();
  bool IsConnected();

 private:
  void Report(int code, const std::string& text = std::string());
  // The failure's text, or for a bare code a text naming the code.
  static std::string FailureText(const nim::ssh::SshFailure& failure);

  const SshSettings settings_;
  const SshOptions options_;
  const KorvTransport::Callback callback_;
  void* const user_;
  SshEventSink* const sink_;
  std::unique_ptr<nim::ssh::SshClient> client_;
};

// One connection: its sink, its worker and the reader. Dropping it ends
// the reader and the probe, disconnects and releases the client.
class SshSession : public ThreadRunner {
 public:
  SshSession(const SshSettings& settings, const SshOptions& options, KorvTransport::Callback callback, void* user,
             DebugLogger* logger);
  ~SshSession() override;

  // Connects on a worker thread and waits for it.
  void Open();
  void Close();
  size_t Read(char* buffer, size_t count) { return worker_ ? worker_->Receive(buffer, count) : 0; }
  size_t Write(const char* text, size_t length);
  bool IsConnected() { return worker_ && worker_->IsConnected(); }
  SshEventSink& Sink() { return sink_; }
  // Whether the calling thread is one of this session's own.
  bool OnOwnThread() const { return OnRunnerThread() || sink_.OnProbeThread(); }

 protected:
  void Run() override;

 private:
  const SshSettings settings_;
  const SshOptions options_;
  const KorvTransport::Callback callback_;
  void* const user_;
  SshEventSink sink_;
  std::unique_ptr<SshControlWorker> worker_;
  std::atomic<bool> disconnected_{false};
};

// session_ is guarded by session_lock_, which is never held while a
// thread is joined; closing_ tells every thread that a close has begun.
class SshStream : public KorvTransport {
 public:
  SshStream(nim::protocol::CWinConfigEx* config, DebugLogger* logger, const SshOptions& options = SshOptions());
  ~SshStream() override;

  bool Open() override;
  // From a thread of the session itself (a loss it reported) the session
  // is only disconnected; the next Open, Close or the destructor reaps it.
  bool Close() override;
  bool Send(const char* data, size_t length, int responseTimeoutMs) override;
  bool SetSlowSend(bool) override { return false; }
  bool IsSlowSend() override { return false; }
  bool IsConnected() override;
  void SetCallback(Callback callback, void* user) override {
    callback_ = callback;
    user_ = user;
  }
  void ClearResponseTimeout(bool) override {}
  // True when no session exists.
  bool IsClosed();
  bool IsClosing() const { return closing_.load(); }
  // For tests: the session's sink, or null.
  SshEventSink* CurrentSink();

 private:
  SshSettings ReadSettings() const;
  // Takes the session out and drops it; joins its threads.
  void Reap();
  void Debug(const char* text);

  nim::protocol::CWinConfigEx* const config_;
  DebugLogger* const logger_;
  const SshOptions options_;
  Callback callback_ = nullptr;
  void* user_ = nullptr;
  std::mutex session_lock_;
  std::shared_ptr<SshSession> session_;
  std::atomic<bool> closing_{false};
};

}  // namespace nim::pbx
