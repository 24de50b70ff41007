#pragma once
// A scripted SSH client: it records what it is sent, answers through a
// responder, fails on request with a text or a bare code, and lets the
// test raise any notification.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ssh/ssh_client.h"

namespace nim::test {

struct SshScript {
  // The code OnConnected reports; 0 connects.
  int connect_error = 0;
  // Reports a connect but leaves the state disconnected.
  bool state_zero_after_connect = false;
  // Raises the login challenge instead of reporting the connect.
  bool challenge_on_connect = false;
  std::optional<nim::ssh::SshFailure> connect_failure, send_failure, receive_failure, disconnect_failure;
  // Called by Disconnect before it returns (a test may hold it there).
  std::function<void()> on_disconnect;
  // What the switch answers to a text sent; "Password: " follows the
  // connect.
  std::function<std::string(const std::string&)> responder;
};

// The state every client the factory made shares with the test; guarded
// by mutex.
struct SshShared {
  std::mutex mutex;
  SshScript script;
  std::vector<std::string> sent;
  std::deque<std::string> inbox;
  bool connected = false;
  int clients = 0;
  int connects = 0;
  nim::ssh::SshNotifications* notifications = nullptr;

  // The link goes down without a notification.
  void Drop() {
    std::lock_guard<std::mutex> lock(mutex);
    connected = false;
  }
  nim::ssh::SshNotifications* Notifications() {
    std::lock_guard<std::mutex> lock(mutex);
    return notifications;
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }
};

class ScriptedSshClient : public nim::ssh::SshClient {
 public:
  explicit ScriptedSshClient(std::shared_ptr<SshShared> shared) : shared_(std::move(shared)) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->clients;
  }
  void SetHost(const std::string&) override {}
  void SetPort(int) override {}
  void SetLogin(const std::string&) override {}
  void SetPassword(const std::string&) override {}
  void SetDebugFile(const std::string&) override {}
  void SetKnownHostsFile(const std::string&) override {}
  void SetNotifications(nim::ssh::SshNotifications* n) override {
    notifications_ = n;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->notifications = n;
  }
  void Connect() override {
    SshScript script;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      script = shared_->script;
      ++shared_->connects;
      if (script.connect_failure) throw *script.connect_failure;
      shared_->connected = script.connect_error == 0 && !script.state_zero_after_connect;
      if (shared_->connected) shared_->inbox.push_back("\r\nPassword: ");
    }
    if (script.challenge_on_connect) {
      notifications_->OnLoginChallenge();
      return;
    }
    notifications_->OnConnected(script.connect_error);
  }
  int GetState() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->connected ? kConnected : kDisconnected;
  }
  void Send(const std::string& text) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->script.send_failure) throw *shared_->script.send_failure;
    shared_->sent.push_back(text);
    if (shared_->script.responder) {
      const std::string answer = shared_->script.responder(text);
      if (!answer.empty()) shared_->inbox.push_back(answer);
    }
  }
  std::string Receive(size_t count, int timeoutMs) override {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      if (shared_->script.receive_failure) throw *shared_->script.receive_failure;
      if (!shared_->inbox.empty()) {
        std::string text = shared_->inbox.front();
        shared_->inbox.pop_front();
        return text.substr(0, count);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 5)));
    return std::string();
  }
  void Disconnect() override {
    std::function<void()> hold;
    std::optional<nim::ssh::SshFailure> failure;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->connected = false;
      hold = shared_->script.on_disconnect;
      failure = shared_->script.disconnect_failure;
    }
    if (hold) hold();
    if (failure) throw *failure;
  }

 private:
  std::shared_ptr<SshShared> shared_;
  nim::ssh::SshNotifications* notifications_ = nullptr;
};

// A switch behind the double: the password confirmation, the terminal
// type, then each command echoed and answered "ok".
inline std::string SwitchAnswer(const std::string& sent) {
  if (sent == "secret\r") return "\r\nTerminal Type (for ZEPL) [zepl]: ";
  if (sent.rfind("zepl", 0) == 0) return "\r\n";
  if (sent.find("\rt\r") != std::string::npos) return sent.substr(0, sent.find('\r')) + "\r\nd8003ff00 ok\r\nt\r\n";
  return std::string();
}

}  // namespace nim::test
