#pragma once
// The PBX driver's session with the switch: it opens the transport, runs
// the login dialogue that ends with the switch in ZEPL mode, then carries
// one ZEPL command at a time and hands the reply to the sink that sent it.
// A lost connection or a switch gone to standby is reported to the driver.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/ds_connector.h"
#include "framework/reply_sink.h"
#include "session/debug_logger.h"
#include "session/korv_transport.h"
#include "session/ssh_stream.h"
#include "session/telnet_transport.h"
#include "thread/event.h"

namespace nim::pbx {

// The fixed waits of a session; tests shorten them.
// How long the switch may take to list its change history.
constexpr std::chrono::milliseconds kHistoryListWait{60000};

struct KorvTimings {
  TelnetTimings transport;
  // The wait for the session to be free for the next command.
  std::chrono::milliseconds ready_wait{20000};
  // The pause after "clogoff" before the link closes.
  std::chrono::milliseconds logoff_pause{200};
  // The SSH session's client and waits.
  SshOptions ssh;
  // The longest wait for the turn to handle an SSH event.
  std::chrono::milliseconds ssh_event_wait{7000};
  // The wait for the reply of a history listing.
  std::chrono::milliseconds history_wait{kHistoryListWait};
};

// Text collected from the switch that no sink consumes is kept up to this
// many bytes; past it the command ends as a lost connection.
constexpr size_t kMaxReceiveBuffer = 1 << 20;

// The answer to the "LAC>" prompt when the section names none.
constexpr const char* kDefaultLacAnswer = "omcrzgj";

// lock_ guards the state, the receive buffer, the last text sent, the
// challenge, the reply sink and the switch-id count; the receive thread
// and the caller meet through them and the two events.
class KorvConnector : public nim::dsdriver::DSConnector {
 public:
  enum State {
    kCommandPending = 0,
    kFailed = 1,
    kCreated = 2,
    kAwaitLogin = 3,
    kAwaitPassword = 4,
    kAwaitTerminalType = 5,
    kAwaitZeplAck = 6,
    kReady = 7,
    kChallengeReceived = 8,
    kAwaitSwitchId = 9,
    kPreLoginOutput = 10,
  };

  // Throws DSProtocolException (code 0) for a "Cipher" that is not 30
  // characters long.
  KorvConnector(nim::dsdriver::DSDriverBase* owner, nim::protocol::CWinConfigEx* config, const std::string& section,
                const KorvTimings& timings = KorvTimings());
  ~KorvConnector() override;

  int GetError() override { return 0; }
  bool IsNamed(const char* name) override;
  bool Open() override;
  void Close() override;
  bool Login() override;
  void Logout() override;
  virtual bool SendCommand(nim::dsdriver::ReplySink* sink, const std::string& command);
  virtual void ClearResponseTimeout(bool clear);
  // Frees the session for the next command (after a reply time-out).
  bool SignalReady();
  // Gives up the command in progress as a lost connection: a reply that
  // comes later can never be read as the answer to another command. The
  // link closes and the driver hears that the device closed.
  void AbandonCommand();
  // The connection root's waits for replies, in milliseconds.
  int ResponseTimeoutSpecial() const { return response_timeout_special_ms_; }
  int ResponseTimeoutList() const { return response_timeout_list_ms_; }
  // How long a change waits for its echo in the notification stream.
  int ExecutionTimeout() const { return execution_timeout_ms_; }
  std::chrono::milliseconds HistoryWait() const { return timings_.history_wait; }

  int GetState() const { return state_.load(); }
  // A listener's session: its own ZEPL suffix, and no "clogoff" on a
  // session that carries the notification stream.
  void SetZeplSuffix(const std::string& zepl) { zepl_ = zepl; }
  void SetLogoffOnClose(bool on) { logoff_on_close_ = on; }
  // For the fuzz harness and tests: puts the session in a state with a
  // reply sink, and tells how much received text it holds.
  void ForceState(State state, nim::dsdriver::ReplySink* sink);
  size_t BufferedBytes();
  KorvTransport* Transport() { return transport_.get(); }
  // The SSH stream, or null with telnet.
  SshStream* Ssh() { return ssh_; }

  // The transport's callback: the whole length always counts as consumed.
  static size_t OnTransportData(void* connector, const char* data, size_t length, int code);

 private:
  enum Wait { kSeen, kTimedOut, kAborted };

  void ReadSettings(nim::protocol::CWinConfigEx* config, const std::string& section);
  size_t Receive(const char* data, size_t length);
  // An SSH session event; true when it was handled whole.
  bool HandleSshEvent(int code, const char* text);
  // The connection is gone: the state, the sink and the driver are told.
  void SshConnectionLost();
  void ReportLoss();
  bool LoginSsh();
  void LoginRecognition(const char* data, size_t length);
  void ReplyPath(const char* data, size_t length);
  // The session is gone: states and sink are told; with notify, the owner.
  void ConnectionLost(bool closeLink);
  void CloseLink();
  Wait WaitPrompt();
  bool SendText(const std::string& text);
  // One login attempt; false with *final set when no retry may follow.
  bool LoginAttempt(bool first, bool* final);
  // The last step of both logins: the terminal type and ZEPL mode typed,
  // after which the switch's acknowledgement is awaited. False when it
  // could not be sent.
  bool SubmitTerminalType();
  void Debug(const char* text);
  void SetState(State state) { state_ = state; }

  const KorvTimings timings_;
  std::string login_, login_alias_, password_, yek_, cipher_, trevo_switch_id_, zepl_, terminal_type_;
  std::string lac_answer_;
  int retries_ = 1;
  int prompt_timeout_ms_ = 9000;
  int response_timeout_ms_ = 25000;
  int execution_timeout_ms_ = 10000;
  int response_timeout_se_list_all_ms_ = -1;
  int response_timeout_special_ms_ = -1;
  int response_timeout_list_ms_ = 240000;
  int check_for_standby_ = 1;
  bool debug_ = false;
  bool has_cipher_key_ = false;
  uint8_t cipher_key_[16] = {};

  std::unique_ptr<KorvTransport> transport_;
  SshStream* ssh_ = nullptr;
  int ssh_delay_login_ms_ = 5000;
  nim::thread::Event zepl_ack_event_{nim::thread::Event::Reset::kAuto, false};
  // Serialises the handling of SSH events.
  std::timed_mutex ssh_events_;
  std::unique_ptr<DebugLogger> debug_logger_;
  nim::thread::Event prompt_event_{nim::thread::Event::Reset::kAuto, false};
  nim::thread::Event ready_event_{nim::thread::Event::Reset::kAuto, false};

  std::mutex lock_;
  std::atomic<int> state_{kCreated};
  std::string buffer_;
  std::string last_sent_;
  std::string challenge_;
  int switch_ids_sent_ = 0;
  nim::dsdriver::ReplySink* sink_ = nullptr;
  bool echo_ = false;
  // Whether the reply text so far ended with a line end, also when the
  // sink has consumed it.
  bool reply_ended_line_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<bool> destroying_{false};
  // Set by the first report of the session's loss, cleared by Open.
  std::atomic<bool> loss_reported_{false};
  bool logoff_on_close_ = true;
};

}  // namespace nim::pbx
