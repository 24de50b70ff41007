#pragma once
// A stand-in for the Korvath switch's administration port: the telnet login
// dialogue (optional negotiation, "Device:", login, password or challenge,
// password confirmation, "LAC>", terminal type) and then ZEPL commands
// ended by "\rt\r", each answered with its echo and a scripted reply.
// Sessions run side by side (the change listener has its own), and a
// session may run the switch's notification history stream.
// It records every byte it receives with its arrival time and can be told
// to misbehave.

#include <atomic>
#include <chrono>
#include <condition_variable>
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
  // Further logins the switch takes with the same password (a change
  // listener's own).
  std::vector<std::string> other_logins;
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
  // Waits this long before the login prompt (a switch slow to take a new
  // session; sessions already logged in are not touched).
  std::chrono::milliseconds login_delay{0};
  // Sent instead of the password prompt after the login.
  std::string reject_login_text;
  // Echoes what was typed, as a typed (slow) session expects; an untyped
  // session's switch does not.
  bool echo = true;
  // Replies by command (the text before "\rt\r"); others get default_reply.
  std::map<std::string, std::string> replies;
  // Replies by the start of a command, tried after the exact replies (the
  // longest matching start wins): a routing table or a station's status
  // answered from a kept reply file.
  std::map<std::string, std::string> prefix_replies;
  // Commands starting with one of these get no reply at all; the session
  // goes on with the next command.
  std::vector<std::string> unanswered;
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
  // The notification stream ("cnotify history"): a record holding only a
  // date this often (0: none).
  std::chrono::milliseconds heartbeat_interval{0};
  // Whether the history records the stand-in's own sessions' changes, and
  // how late such a record becomes visible.
  bool history_own_changes = true;
  std::chrono::milliseconds own_change_delay{0};
  // Never answers a history listing ("clist history"); read when the
  // listing comes, so it holds for sessions already logged in.
  bool silent_history_list = false;
};

// One entry of the switch's administration history.
struct PbxHistoryRecord {
  std::string time;  // "H:MM"
  std::string login;
  std::string verb;
  std::string object;
  std::string qualifier;
  std::string date;  // "M/D"
  // Sent as it stands instead of the fields (a malformed record).
  std::string raw;
  std::chrono::steady_clock::time_point due;
};

// The reply a fixture file holds (lines ended by LF, the echo line first),
// as the switch sends it after its echo: the lines after the first, each
// ended by "\r\n". Empty when the file cannot be read.
std::string FixtureReply(const std::string& path);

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
  // Logins refused (the script's "refuse") and sessions cut by a drop
  // fault, since the start: a test holds a fault until it was met.
  int RefusedLogins();
  int CutSessions();
  std::vector<ReceivedByte> Received();
  std::string ReceivedText();
  // The commands received after the login, in order.
  std::vector<std::string> Commands();
  // The terminal type the login gave.
  std::string TerminalType();
  // Drops the command sessions (not the notification streams).
  void Drop();
  // The history: a change made by some login (a record only; the objects
  // stay as they are), or a line sent as it stands.
  void Announce(const std::string& login, const std::string& verb, const std::string& object,
                const std::string& qualifier);
  void AnnounceRaw(const std::string& line);
  // A record with the time and date given ("H:MM", "M/D"), as an older
  // entry of the history.
  void AnnounceAt(const std::string& time, const std::string& date, const std::string& login, const std::string& verb,
                  const std::string& object, const std::string& qualifier);
  std::vector<PbxHistoryRecord> History();
  // Every history listing ("clist history") is answered with this error
  // line until it is given empty.
  void RefuseHistory(const std::string& line);
  // The records so far leave the history listings, as a switch whose
  // history has run over (the notification streams go on).
  void ForgetHistory();
  // Ends every notification stream with a line "t", or drops its session.
  void EndStreams();
  void DropStreams();
  // Whether a session runs the notification stream now.
  int Streams();
  // How many notification streams were started so far.
  int StreamsStarted();
  // Stops or resumes the heartbeat records of the streams.
  void SetHeartbeat(bool on);
  // The objects: commands for a type it knows are answered from it, before
  // the scripted replies.
  PbxObjectStore& Store() { return store_; }
  // Stops listening: later connects are refused; a session goes on.
  void ClosePort();
  // The next command that begins with `start` gets `reply` (lines ended by
  // "\r\n", after the echo) instead of its answer; later ones are answered
  // as before.
  void ReplyOnce(const std::string& start, const std::string& reply);
  // The passwords SSH clients offered, in order.
  std::vector<std::string> SshPasswords();

 private:
  void Accept();
  // Over SSH the dialogue starts logged in as sshLogin.
  void Serve(int fd, bool ssh, const std::string& sshLogin = std::string());
  // Runs the SSH protocol on the accepted connection and the dialogue
  // behind it.
  void ServeSsh(int fd, const PbxScript& script);
  // Reads up to and including the end; false when the peer went or a stop
  // was requested.
  bool ReadUntil(int fd, const std::string& end, std::string* text);
  bool Write(int fd, const std::string& text);
  void Record(const char* data, long n);
  // Runs the notification stream until it ends; false when the session
  // went.
  bool Stream(int fd, const PbxScript& script);
  // The reply to "clist history": the visible records newest first.
  std::string HistoryListing();
  void AddHistory(PbxHistoryRecord record, std::chrono::milliseconds delay);

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable history_changed_;
  // Open sessions, and whether each runs the notification stream.
  std::map<int, bool> sessions_;
  std::vector<PbxHistoryRecord> history_;
  // How many of the oldest records the listings no longer show.
  size_t forgotten_ = 0;
  std::string history_refusal_;
  unsigned stream_end_ = 0;
  int streams_started_ = 0;
  bool heartbeat_on_ = true;
  PbxScript script_;
  int connections_ = 0;
  int refused_logins_ = 0;
  int cut_sessions_ = 0;
  std::vector<ReceivedByte> received_;
  std::vector<std::string> commands_;
  std::string terminal_type_;
  PbxObjectStore store_;
  std::vector<std::string> ssh_passwords_;
  std::vector<std::pair<std::string, std::string>> once_replies_;
  nim::thread::WorkerGroup workers_;
};

}  // namespace nim::sim
