#pragma once
// A stand-in for the Korvath switch's administration port: the telnet login
// dialogue (optional negotiation, "Device:", login, password or challenge,
// password confirmation, "LAC>", terminal type) and then ZEPL commands
// ended by "\rt\r", each answered with its echo and a scripted reply.
// It records every byte it receives with its arrival time and can be told
// to misbehave.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "object_store.h"
#include "thread/worker_thread.h"

namespace nim::sim {

struct PbxScript {
  std::string login = "admin";
  std::string password = "secret";
  // Sent before anything else: three telnet bytes, answered by a return.
  bool negotiation = false;
  // Asks "Device:" until this id is given (no prompt when empty).
  std::string switch_id;
  // Challenges the login instead of asking for the password; the response
  // is checked against this plain VLK key.
  bool challenge = false;
  std::string challenge_digits = "1234567";
  std::string vlk_key;
  // Asks for the password a second time.
  bool password_confirm = false;
  // Asks "LAC>" and wants this answer.
  std::string lac_answer;
  // Never sends the login prompt.
  bool silent_prompt = false;
  // Sent instead of the password prompt after the login.
  std::string reject_login_text;
  // Echoes what was typed, as a typed (slow) session expects; an untyped
  // session's switch does not.
  bool echo = true;
  // Replies by command (the text before "\rt\r"); others get default_reply.
  std::map<std::string, std::string> replies;
  std::string default_reply = "d8003ff00 ok\r\nt\r\n";
  std::chrono::milliseconds reply_delay{0};
  // Mid-reply faults: after the first half of a reply, fall silent or drop
  // the connection.
  bool silent_mid_reply = false;
  bool drop_mid_reply = false;
  // Answers every command with "VQT terminated!".
  bool vqt_terminated = false;
  // Never ends a reply: keeps sending text until the peer goes.
  bool endless_reply = false;
  // SSH mode: with a host key file the port speaks SSH (password login
  // against `login` and `password`, a terminal and a shell), and the
  // dialogue starts at the password confirmation.
  std::string ssh_host_key;
  // Refuses the terminal request.
  bool ssh_refuse_pty = false;
};

// Writes a new host key for the SSH mode; false when it cannot.
bool GenerateSshHostKey(const std::string& path);

struct ReceivedByte {
  char byte;
  std::chrono::steady_clock::time_point at;
};

// script_ and the records are guarded by mutex_.
class PbxStandIn {
 public:
  // Listens on a free loopback port (or `port`) at once.
  explicit PbxStandIn(const PbxScript& script, int port = 0);
  ~PbxStandIn();
  PbxStandIn(const PbxStandIn&) = delete;
  PbxStandIn& operator=(const PbxStandIn&) = delete;

  int Port() const { return port_; }
  void SetScript(const PbxScript& script);
  int Connections();
  std::vector<ReceivedByte> Received();
  std::string ReceivedText();
  // The commands received after the login, in order.
  std::vector<std::string> Commands();
  // The terminal type the login gave.
  std::string TerminalType();
  // Drops the current connection.
  void Drop();
  // The objects: commands for a type it knows are answered from it, before
  // the scripted replies.
  PbxObjectStore& Store() { return store_; }
  // Stops listening: later connects are refused; a session goes on.
  void ClosePort();
  // The passwords SSH clients offered, in order.
  std::vector<std::string> SshPasswords();

 private:
  void Accept();
  void Serve(int fd, bool ssh);
  // Runs the SSH protocol on the accepted connection and the dialogue
  // behind it.
  void ServeSsh(int fd, const PbxScript& script);
  // Reads up to and including the end; false when the peer went or a stop
  // was requested.
  bool ReadUntil(int fd, const std::string& end, std::string* text);
  bool Write(int fd, const std::string& text);
  void Record(const char* data, long n);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> current_fd_{-1};
  std::mutex mutex_;
  PbxScript script_;
  int connections_ = 0;
  std::vector<ReceivedByte> received_;
  std::vector<std::string> commands_;
  std::string terminal_type_;
  PbxObjectStore store_;
  std::vector<std::string> ssh_passwords_;
  nim::thread::WorkerGroup workers_;
};

}  // namespace nim::sim
