#pragma once
// A client for one interactive SSH session: password login, a terminal and
// a shell, then text in both directions. The PBX driver talks to the switch
// through it; tests replace it with a scripted double.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace nim::ssh {

// Failure codes reported by `OnConnected` and carried by `SshFailure`. The
// socket codes are those of nim::net::SocketErrorCode (10060, 10061 ...,
// 11001 for a host that resolves to nothing); the rest name SSH failures.
enum FailureCode {
  kConnectWhileConnected = 30001,
  kReceiveNotConnected = 30007,
  kSendNotConnected = 30008,
  kProtocolError = 30011,
  kBadCredentials = 30016,
  kNoPty = 30017,
  kNoPasswordAuthentication = 30018,
  kHostKeyRejected = 30019,
  kNoCommonAlgorithm = 30044,
  kNoShell = 30045,
};

// A failing call. A failure carries a text, or only its code (an empty
// text).
class SshFailure : public std::runtime_error {
 public:
  SshFailure(int code, const std::string& text) : std::runtime_error(text), code_(code), has_text_(!text.empty()) {}
  int Code() const { return code_; }
  bool HasText() const { return has_text_; }

 private:
  int code_;
  bool has_text_;
};

// What a client reports while it connects and runs. Calls come on the
// thread that made the client call (Connect, Receive, Disconnect).
class SshNotifications {
 public:
  virtual ~SshNotifications() = default;
  // The outcome of Connect: 0, or a failure code.
  virtual void OnConnected(int error) = 0;
  // The server closed the session, or the connection was lost.
  virtual void OnDisconnected() = 0;
  // The server asked a keyboard-interactive question instead of taking
  // the password.
  virtual void OnLoginChallenge() = 0;
  // A numbered notice from the client (its meaning is the client's).
  virtual void OnNotice(int number) = 0;
  // Something the operator should know that is not a failure (a host key
  // recorded on first use).
  virtual void OnWarning(const std::string& text) = 0;
};

// The client. Connect, Send, Receive, Disconnect and State may be called
// from different threads; an implementation serialises them.
class SshClient {
 public:
  enum State { kDisconnected = 0, kConnected = 3 };

  SshClient() = default;
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;
  virtual ~SshClient() = default;

  virtual void SetHost(const std::string& host) = 0;
  virtual void SetPort(int port) = 0;
  virtual void SetLogin(const std::string& login) = 0;
  virtual void SetPassword(const std::string& password) = 0;
  // An empty name writes no debug file.
  virtual void SetDebugFile(const std::string& path) = 0;
  // The known-hosts file host keys are checked against and recorded in.
  virtual void SetKnownHostsFile(const std::string& path) = 0;
  // Not owned; must outlive every call on this client.
  virtual void SetNotifications(SshNotifications* notifications) = 0;

  // Connects, checks the host key, logs in and starts a shell on a
  // terminal; the outcome is reported through OnConnected. Throws
  // SshFailure only when the call itself is refused.
  virtual void Connect() = 0;
  // kDisconnected or kConnected.
  virtual int GetState() = 0;
  // Sends the whole text; throws SshFailure.
  virtual void Send(const std::string& text) = 0;
  // Up to `count` bytes, waiting at most `timeoutMs` for the first; empty
  // when nothing came. Throws SshFailure.
  virtual std::string Receive(size_t count, int timeoutMs) = 0;
  // Ends the session; throws SshFailure.
  virtual void Disconnect() = 0;
};

// The client over libssh.
std::unique_ptr<SshClient> CreateLibsshClient();

}  // namespace nim::ssh
