// The SSH client over libssh. libssh sessions are not safe for concurrent
// use, so every libssh call on a session runs under the client's mutex; a
// receive holds it for at most its short time-out, so a send waits no
// longer than that.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "net/tcp.h"
#include "net/tcp_client.h"
#include "ssh/ssh_client.h"

namespace nim::ssh {
namespace {

// Opens one password-authenticated shell through libssh and carries text over it. Connect makes
// the TCP connection itself, hands the descriptor to a new session, then shakes hands, checks the
// host key, logs in and opens channel, terminal and shell. connected_ turns true only after the
// last of these, and Send and Receive refuse to run without it. A step that fails returns a code,
// and Connect releases whatever had been built before reporting it. Notifications go out after the
// mutex is released, so a handler may call the client again without deadlock.
constexpr int kConnectTimeoutMs = 10000;
constexpr long kHandshakeTimeoutSeconds = 10;

// libssh keeps its log callback and level per thread and logs on the
// thread that made the call; the client whose call runs names the file
// here.
thread_local const std::string* tDebugFile = nullptr;

// The file is opened and closed for each line, so a line is on file before the next step runs. An
// empty path or a failed open drops the line, so logging cannot make a call fail.
void AppendLine(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(file, "%s %s\n", stamp, line.c_str());
  std::fclose(file);
}

// Null becomes an empty string here because a std::string must not be built from a null pointer.
void LogToDebugFile(int, const char* function, const char* text, void*) {
  if (tDebugFile == nullptr || tDebugFile->empty()) return;
  AppendLine(*tDebugFile, std::string(function != nullptr ? function : "") + ": " + (text != nullptr ? text : ""));
}

// Only initialises libssh, once per process; the callback is set in DebugScope, since it belongs
// to a thread.
void InstallLogCallback() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// Points libssh's log at this client's file for the calls of one scope;
// without a file nothing is logged (libssh would write to standard error).
class DebugScope {
 public:
  // Keeps the pointer, not a copy, so the string must outlive the scope. The level is set anew
  // each time because another client on this thread may have left a different one.
  explicit DebugScope(const std::string* file) : previous_(tDebugFile) {
    tDebugFile = file;
    ssh_set_log_callback(&LogToDebugFile);
    ssh_set_log_level(file != nullptr && !file->empty() ? SSH_LOG_PROTOCOL : SSH_LOG_NOLOG);
  }
  ~DebugScope() { tDebugFile = previous_; }

 private:
  const std::string* previous_;
};

// Handshake failures: the one place libssh's errors become our codes.
int HandshakeFailureCode(const std::string& error) {
  // ssh_connect gives only a failure and a text, so the text decides: "no match for method"
  // anywhere in it yields 30044, while a dropped connection matches neither phrase and yields
  // 30011.
  if (error.find("no match for method") != std::string::npos ||
      error.find("no common") != std::string::npos)
    return kNoCommonAlgorithm;
  return kProtocolError;
}

// mutex_ guards the session, the channel and connected_.
class LibsshClient : public SshClient {
 public:
  LibsshClient() { InstallLogCallback(); }
  ~LibsshClient() override {
    std::lock_guard<std::mutex> lock(mutex_);
    DebugScope scope(&debug_file_);
    ReleaseLocked();
  }

  // The setters only store values. Host, port, login, password and known-hosts file are used by
  // the next Connect; the debug file applies from the next call.
  void SetHost(const std::string& host) override { host_ = host; }
  void SetPort(int port) override { port_ = port; }
  void SetLogin(const std::string& login) override { login_ = login; }
  void SetPassword(const std::string& password) override { password_ = password; }
  void SetDebugFile(const std::string& path) override { debug_file_ = path; }
  void SetKnownHostsFile(const std::string& path) override { known_hosts_ = path; }
  void SetNotifications(SshNotifications* notifications) override { notifications_ = notifications; }

  void Connect() override {
    int result = 0;
    std::string warning;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Tests session_, not connected_: after a lost connection the old session still exists, and
      // Disconnect must come before another Connect.
      if (session_ != nullptr) throw SshFailure(kConnectWhileConnected, "");
      DebugScope scope(&debug_file_);
      result = ConnectLocked(&warning);
      if (result != 0) ReleaseLocked();
      Debug("connect result " + std::to_string(result));
    }
    if (notifications_ == nullptr) return;
    // A warning can come with a failure: a new host key followed by a wrong password gives
    // OnWarning, then OnConnected(30016).
    if (!warning.empty()) notifications_->OnWarning(warning);
    notifications_->OnConnected(result);
  }

  int GetState() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_ ? kConnected : kDisconnected;
  }

  void Send(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_) throw SshFailure(kSendNotConnected, "");
    DebugScope scope(&debug_file_);
    size_t sent = 0;
    while (sent < text.size()) {
      // libssh may take less than offered. If 6 of 10 bytes go, the next round offers the 4 from
      // offset 6.
      const int n = ssh_channel_write(channel_, text.data() + sent, static_cast<uint32_t>(text.size() - sent));
      if (n == SSH_ERROR) throw SshFailure(kSendNotConnected, ssh_get_error(session_));
      sent += static_cast<size_t>(n);
    }
    // Only the size is logged, because the text may itself be a password typed at a prompt.
    Debug("sent " + std::to_string(text.size()) + " bytes");
  }

  std::string Receive(size_t count, int timeoutMs) override {
    std::string text;
    bool lost = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!connected_) throw SshFailure(kReceiveNotConnected, "");
      DebugScope scope(&debug_file_);
      text.resize(count);
      const int n = ssh_channel_read_timeout(channel_, &text[0], static_cast<uint32_t>(count), 0, timeoutMs);
      text.resize(n > 0 ? static_cast<size_t>(n) : 0);
      // A plain time-out also gives no bytes, so end of file or a closed channel must confirm a
      // loss. Bytes that did arrive are returned first, and a later call reports the end.
      if (n == SSH_ERROR || (n <= 0 && (ssh_channel_is_eof(channel_) || !ssh_channel_is_open(channel_)))) {
        Debug("session ended by the server or the network");
        // Clearing this makes the next Receive throw, so one loss is notified once. The session
        // stays allocated until Disconnect or the destructor.
        connected_ = false;
        lost = true;
      } else if (n > 0) {
        Debug("received " + std::to_string(n) + " bytes");
      }
    }
    if (lost && notifications_ != nullptr) notifications_->OnDisconnected();
    return text;
  }

  void Disconnect() override {
    std::lock_guard<std::mutex> lock(mutex_);
    DebugScope scope(&debug_file_);
    Debug("disconnecting");
    ReleaseLocked();
  }

 private:
  void Debug(const std::string& line) { AppendLine(debug_file_, "client: " + line); }

  // The caller holds mutex_. Early returns leave session_ and channel_ as they are for
  // ReleaseLocked.
  int ConnectLocked(std::string* warning) {
    Debug("connecting to " + host_ + ":" + std::to_string(port_) + " as " + login_);
    const nim::net::ConnectResult tcp = nim::net::ConnectTcpWithin(host_, port_, kConnectTimeoutMs);
    if (tcp.fd < 0) return tcp.unresolved ? 11001 : nim::net::SocketErrorCode(tcp.error);
    session_ = ssh_new();
    if (session_ == nullptr) {
      // The session has not been given the descriptor yet, so ReleaseLocked could not find it to
      // close it.
      nim::net::CloseDescriptor(tcp.fd);
      return kProtocolError;
    }
    socket_t fd = tcp.fd;
    int process_config = 0;
    long timeout = kHandshakeTimeoutSeconds;
    int verbosity = debug_file_.empty() ? SSH_LOG_NOLOG : SSH_LOG_PROTOCOL;
    // Zero keeps ssh_connect from reading the user's and the system's SSH configuration, which
    // could override the options set here.
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
    ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
    // Host and port are needed even with a connected descriptor: the known-hosts lookup goes by
    // them.
    ssh_options_set(session_, SSH_OPTIONS_HOST, host_.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port_);
    ssh_options_set(session_, SSH_OPTIONS_USER, login_.c_str());
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    // /dev/null replaces libssh's default files, so only known_hosts_ can vouch for a key. With no
    // file named, no key is known and the check below refuses it.
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, known_hosts_.empty() ? "/dev/null" : known_hosts_.c_str());
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    if (ssh_connect(session_) != SSH_OK) {
      const std::string error = ssh_get_error(session_);
      Debug("handshake failed: " + error);
      return HandshakeFailureCode(error);
    }
    const int host_key = CheckHostKeyLocked(warning);
    if (host_key != 0) return host_key;

    // The server names its methods only in answer to an authentication request, so this "none"
    // attempt must precede ssh_userauth_list.
    ssh_userauth_none(session_, nullptr);
    const int methods = ssh_userauth_list(session_, nullptr);
    if ((methods & SSH_AUTH_METHOD_PASSWORD) == 0) return kNoPasswordAuthentication;
    if (ssh_userauth_password(session_, nullptr, password_.c_str()) != SSH_AUTH_SUCCESS) {
      Debug("password refused");
      return kBadCredentials;
    }
    Debug("authenticated");
    channel_ = ssh_channel_new(session_);
    if (channel_ == nullptr || ssh_channel_open_session(channel_) != SSH_OK) return kNoShell;
    // The terminal has to be requested before the shell, which starts on whatever the channel has
    // by then.
    if (ssh_channel_request_pty_size(channel_, "vt100", 80, 24) != SSH_OK) return kNoPty;
    if (ssh_channel_request_shell(channel_) != SSH_OK) return kNoShell;
    connected_ = true;
    Debug("shell started");
    return 0;
  }

  // Known hosts are checked before any password is sent: a key seen for
  // the first time is recorded (with a warning), a changed key refused.
  int CheckHostKeyLocked(std::string* warning) {
    // The fingerprint serves only the log and the warning; if it cannot be had, the verdict below
    // still stands.
    std::string fingerprint = "unknown";
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) == SSH_OK) {
      unsigned char* hash = nullptr;
      size_t length = 0;
      if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == 0) {
        char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
        if (text != nullptr) fingerprint = text;
        ssh_string_free_char(text);
        ssh_clean_pubkey_hash(&hash);
      }
      ssh_key_free(key);
    }
    Debug("host key " + fingerprint);
    switch (ssh_session_is_known_server(session_)) {
      case SSH_KNOWN_HOSTS_OK:
        return 0;
      case SSH_KNOWN_HOSTS_UNKNOWN:
      case SSH_KNOWN_HOSTS_NOT_FOUND:
        if (known_hosts_.empty()) return kHostKeyRejected;
        // A key that cannot be recorded is refused, or every later connection would again count as
        // the first.
        if (ssh_session_update_known_hosts(session_) != SSH_OK) return kHostKeyRejected;
        *warning = "SSH host " + host_ + ":" + std::to_string(port_) + " seen for the first time; its key " +
                   fingerprint + " was recorded in " + known_hosts_;
        return 0;
      default:
        Debug("host key refused");
        return kHostKeyRejected;
    }
  }

  // Needs mutex_ held. The channel goes before its session, and the pointers are cleared, so a
  // repeated call does nothing more.
  void ReleaseLocked() {
    connected_ = false;
    if (channel_ != nullptr) {
      if (ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
      ssh_channel_free(channel_);
      channel_ = nullptr;
    }
    if (session_ != nullptr) {
      // libssh closes a descriptor it was given only when a failure made
      // it drop the socket; otherwise the descriptor stays ours.
      const socket_t still_open = ssh_get_fd(session_);
      ssh_disconnect(session_);
      ssh_free(session_);
      session_ = nullptr;
      if (still_open != SSH_INVALID_SOCKET) nim::net::CloseDescriptor(still_open);
    }
  }

  std::string host_, login_, password_, debug_file_, known_hosts_;
  int port_ = 22;
  SshNotifications* notifications_ = nullptr;
  std::mutex mutex_;
  ssh_session session_ = nullptr;
  ssh_channel channel_ = nullptr;
  bool connected_ = false;
};

}  // namespace

std::unique_ptr<SshClient> CreateLibsshClient() { return std::make_unique<LibsshClient>(); }

}  // namespace nim::ssh
