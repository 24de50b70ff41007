/*
 * Logs in to a switch over Telnet or SSH, then sends one command at a time and passes the reply to
 * a sink. Open comes before Login, and a command waits for the ready signal that a finished login
 * or reply sets. Received text enters through OnTransportData and moves state_ on under lock_,
 * while the thread logging in sleeps on an event and acts on the state it then finds. Telnet
 * follows LoginAttempt and may be retried; SSH follows LoginSsh, with its session events taken by
 * HandleSshEvent. A lost connection ends a waiting login or a pending command.
 */
#include "session/korv_connector.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "driver/korv_messages.h"
#include "framework/ds_driver_base.h"
#include "login/challenge_response.h"
#include "protocol/messenger.h"
#include "protocol/string_table.h"
#include "protocol/win_config.h"
#include "session/ssh_messages.h"
#include "text/ascii_case.h"

using nim::protocol::CWinConfigEx;
using nim::protocol::ConvertMessage;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolStatus;
using nim::protocol::MT_DEVICE_CLOSED;
using nim::protocol::_LS;
namespace msg = nim::protocol::msg;

namespace nim::pbx {
namespace {

using namespace messages;

// Formats the driver text for id with the given values. A result over 1023 characters is cut, and
// if formatting fails the raw text is shown. The finished message is handed on as an argument of
// "%s", so a percent sign in received text is not read as a format again.
void Issue(msg::MSG_TYPE type, int id, ...) {
  RegisterDriverTexts();
  const std::string format = _LS(id);
  char buffer[1024];
  va_list args;
  va_start(args, id);
  const int n = std::vsnprintf(buffer, sizeof buffer, format.c_str(), args);
  va_end(args);
  ConvertMessage(type, "%s", n < 0 ? format.c_str() : buffer);
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

void IssueSsh(msg::MSG_TYPE type, int id, const std::string& text = std::string()) {
  const std::string message = ssh_messages::FormatSshText(id, text.c_str());
  ConvertMessage(type, "%s", message.c_str());
}

// What an event of the SSH session reports once it was connected, and
// whether it means the session is gone.
struct SshEventReport {
  int code;
  msg::MSG_TYPE type;
  int id;
  bool withText;
  bool lost;
};
// Codes 9 and 10 report a disconnect error without counting as a loss. A code that is not listed,
// such as 1 or 17, matches no row and has no effect outside the login steps of HandleSshEvent.
constexpr SshEventReport kSshEventReports[] = {
    {8, msg::MSG_ERROR, ssh_messages::IDS_SSH_DROPPED, false, true},
    {9, msg::MSG_ERROR, ssh_messages::IDS_SSH_DISCONNECT_ERROR_CODE, true, false},
    {10, msg::MSG_ERROR, ssh_messages::IDS_SSH_DISCONNECT_ERROR_TEXT, true, false},
    {11, msg::MSG_ERROR, ssh_messages::IDS_SSH_SEND_NOT_CONNECTED, false, true},
    {12, msg::MSG_ERROR, ssh_messages::IDS_SSH_SEND_ERROR_CODE, true, true},
    {13, msg::MSG_ERROR, ssh_messages::IDS_SSH_SEND_ERROR_TEXT, true, true},
    {14, msg::MSG_ERROR, ssh_messages::IDS_SSH_READ_NOT_CONNECTED, false, true},
    {15, msg::MSG_ERROR, ssh_messages::IDS_SSH_READ_ERROR_CODE, true, true},
    {16, msg::MSG_ERROR, ssh_messages::IDS_SSH_READ_ERROR_TEXT, true, true},
    {19, msg::MSG_TRACE, ssh_messages::IDS_SSH_PROBE_NOT_STARTED, false, false},
    {20, msg::MSG_ERROR, ssh_messages::IDS_SSH_NETWORK_DOWN, false, true},
};

// The first letters are left out so that "Invalid" and "invalid" both match.
bool Rejected(const std::string& text) {
  return Contains(text, "nvalid") || Contains(text, "enied") || Contains(text, "ncorrect") ||
         Contains(text, "INCORRECT");
}

// "Terminal Type" followed, in this order, by "(", ")", "[" and "]".
bool TerminalTypePrompt(const std::string& text) {
  // Each search starts where the last one matched, so other text may stand in between: "Terminal
  // Type (a) [b]" matches, while "Terminal Type [b] (a)" does not.
  size_t at = text.find("Terminal Type");
  if (at == std::string::npos) return false;
  for (const char c : {'(', ')', '[', ']'}) {
    at = text.find(c, at);
    if (at == std::string::npos) return false;
  }
  return true;
}

// The byte must be 240 or more, because the table starts there: 253 gives entry 13, "DO ", and 255
// the last entry, "IAC ".
const char* TelnetName(uint8_t byte) {
  static const char* const kNames[] = {"SE ", "NOP ", "DTA ", "BRK ", "IP ", "AO ", "AYT ", "EC ",
                                       "EL ", "GA ",  "SB ",  "WILL ", "WONT ", "DO ", "DONT ", "IAC "};
  return kNames[byte - 240];
}

// Upper case is folded first, so "2F" and "2f" both give 2 and 15, which the constructor joins as
// 2 * 16 + 15 = 47.
int HexNibble(char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return c - '0';
}

}  // namespace

// Reads the settings, builds the cipher key and picks the transport. A Type other than "Net"
// leaves transport_ null; the object still exists, but Open and Login then report an error and
// SendCommand refuses.
KorvConnector::KorvConnector(nim::dsdriver::DSDriverBase* owner, CWinConfigEx* config, const std::string& section,
                             const KorvTimings& timings)
    : DSConnector(owner, config, section), timings_(timings) {
  RegisterDriverTexts();
  std::string type = "Net";
  std::string dsid = "unknown";
  if (config != nullptr) {
    ReadSettings(config, section);
    type = config->GetString(section.c_str(), "Type", "Net");
    dsid = config->GetString("_variables_", "DSID", "unknown");
  }
  // Made before the transport, because the SSH stream is given a plain pointer to it.
  debug_logger_ = std::make_unique<DebugLogger>(dsid);
  if (!cipher_.empty()) {
    if (cipher_.size() != 30) {
      // The value is a secret: the message says what is wrong, not what it was.
      const std::string text = FormatText(IDS_ILLEGAL_CIPHER, "*****");
      ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
      throw DSProtocolException(
          DSE_CONNECTION, DSProtocolStatus(DSProtocolStatus::CONN_UNKNOWN, DSProtocolStatus::CONN_UNKNOWN, 0),
          text.c_str());
    }
    // Thirty hex digits give fifteen bytes: digits 0 and 1 make byte 0, digits 28 and 29 make byte
    // 14. The sixteenth is set to zero to fill the key array.
    for (int i = 0; i < 15; ++i)
      cipher_key_[i] = static_cast<uint8_t>(HexNibble(cipher_[2 * i]) * 16 + HexNibble(cipher_[2 * i + 1]));
    cipher_key_[15] = 0;
    // A key whose first byte is zero counts as absent: the plain key is used.
    has_cipher_key_ = cipher_key_[0] != 0;
  }
  const bool ssh = config != nullptr && nim::text::IEquals(config->GetString(section.c_str(), "Protocol", ""), "SSH");
  if (nim::text::IEquals(type, "Net") && !ssh) {
    transport_ = std::make_unique<TelnetTransport>(config, section, timings_.transport);
  } else if (nim::text::IEquals(type, "Net")) {
    auto stream = std::make_unique<SshStream>(config, debug_logger_.get(), timings_.ssh);
    // ssh_ points into transport_ without owning it. The other methods test it for null to tell
    // SSH from Telnet, so it must not outlive transport_.
    ssh_ = stream.get();
    transport_ = std::move(stream);
  }
}

// destroying_ goes up first so that a login still waiting gives up and Open refuses. The transport
// is then destroyed while debug_logger_, to which an SSH stream holds a pointer, still exists.
KorvConnector::~KorvConnector() {
  destroying_ = true;
  CloseLink();
  transport_.reset();
}

void KorvConnector::ReadSettings(CWinConfigEx* config, const std::string& sectionName) {
  const char* section = sectionName.c_str();
  login_ = config->GetString(section, "Login", "");
  login_alias_ = config->GetString(section, "loginAlias", "");
  password_ = config->GetString(section, "Password", "");
  yek_ = config->GetString(section, "yek", "");
  cipher_ = config->GetString(section, "Cipher", "");
  trevo_switch_id_ = config->GetString(section, "TrevoSwitchID", "");
  zepl_ = config->GetString(section, "ZEPL", "");
  terminal_type_ = config->GetString(section, "TerminalType", "zepl");
  lac_answer_ = config->GetString(section, "LACAnswer", kDefaultLacAnswer);
  // The number of further Telnet attempts after the first: with the default of 1, Login tries at
  // most twice.
  retries_ = config->GetInt(section, "Retries", 1);
  prompt_timeout_ms_ = config->GetInt(section, "PromptTimeout", 9000);
  response_timeout_ms_ = config->GetInt(section, "ResponseTimeout", 25000);
  execution_timeout_ms_ = config->GetInt(section, "ExecutionTimeout", 10000);
  response_timeout_se_list_all_ms_ = config->GetInt(section, "ResponseTimeoutSEListAll", -1);
  // This setting and the next come from the shared "_Connection_Root_" section, not from the
  // connector's own.
  response_timeout_special_ms_ = config->GetInt("_Connection_Root_", "ResponseTimeoutSpecial", -1);
  response_timeout_list_ms_ = config->GetInt("_Connection_Root_", "ResponseTimeoutList", 240000);
  check_for_standby_ = config->GetInt(section, "CheckForStandby", 1);
  debug_ = config->GetInt(section, "DEBUG_DoLogger", 0) != 0;
  ssh_delay_login_ms_ = config->GetInt(section, "SSHDelayLogin", 5000);
}

// An unset login or alias is skipped, so an empty name does not match a setting that is merely
// missing.
bool KorvConnector::IsNamed(const char* name) {
  if (name == nullptr) return false;
  return (!login_.empty() && nim::text::IEquals(name, login_)) ||
         (!login_alias_.empty() && nim::text::IEquals(name, login_alias_));
}

void KorvConnector::Debug(const char* text) {
  if (debug_) debug_logger_->Write(text);
}

// Resets the dialogue for a new session. The callback, state_ and the events are prepared before
// the transport opens, because the switch may speak as soon as the link is up. An open link is
// left as it is and counts as success, so a caller wanting a new session has to call CloseLink
// first.
bool KorvConnector::Open() {
  if (!transport_) {
    Issue(msg::MSG_ERROR, IDS_NOT_INITIALISED);
    return false;
  }
  if (destroying_) return false;
  if (transport_->IsConnected()) {
    if (closing_) return false;
    Issue(msg::MSG_INFO, IDS_CONNECTED_ALREADY);
    return true;
  }
  closing_ = false;
  loss_reported_ = false;
  transport_->SetCallback(&KorvConnector::OnTransportData, this);
  {
    std::lock_guard<std::mutex> lock(lock_);
    switch_ids_sent_ = 0;
    state_ = kAwaitLogin;
    buffer_.clear();
    sink_ = nullptr;
  }
  prompt_event_.ResetEvent();
  zepl_ack_event_.ResetEvent();
  // A zero wait takes a ready signal left from the last session, so that a command cannot start on
  // it before the new login is done.
  ready_event_.Wait(std::chrono::milliseconds(0));
  // The SSH session connects in the login, with the login's credentials.
  if (ssh_ != nullptr) return true;
  if (!transport_->Open()) {
    Issue(msg::MSG_ERROR, IDS_CONNECT_FAILED);
    return false;
  }
  // The whole login dialogue is typed one byte at a time.
  transport_->SetSlowSend(true);
  return true;
}

// closing_ is up for the length of the close: a WaitPrompt that looks at it meanwhile returns
// kAborted, and Open and SendCommand refuse. It comes down again afterwards so that the connector
// can be reopened.
void KorvConnector::CloseLink() {
  if (!transport_) return;
  closing_ = true;
  transport_->Close();
  closing_ = false;
}

void KorvConnector::Close() {
  ready_event_.Wait(std::chrono::milliseconds(0));
  CloseLink();
}

// Takes the ready signal first, which makes a later SendCommand wait instead of mixing its text
// with the logoff.
void KorvConnector::Logout() {
  ready_event_.Wait(std::chrono::milliseconds(0));
  if (transport_ && transport_->IsConnected() && logoff_on_close_) {
    // The length of 10 counts both carriage returns: seven letters, a return, "t" and a return.
    transport_->Send("clogoff\rt\r", 10, 0);
    std::this_thread::sleep_for(timings_.logoff_pause);
  }
}

// Sets both under one lock, so the receiving side cannot see the new state with the old sink. A
// pending command with a null sink counts as complete at the next received text.
void KorvConnector::ForceState(State state, nim::dsdriver::ReplySink* sink) {
  std::lock_guard<std::mutex> lock(lock_);
  state_ = state;
  sink_ = sink;
}

size_t KorvConnector::BufferedBytes() {
  std::lock_guard<std::mutex> lock(lock_);
  return buffer_.size();
}

bool KorvConnector::SignalReady() {
  ready_event_.Set();
  return true;
}

// Gives up the running command. Its sink gets the null reply and state_ becomes kFailed before the
// link is closed, so text still arriving is discarded by Receive.
void KorvConnector::AbandonCommand() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    ConnectionLost(false);
  }
  // Closed outside the session's lock: the receive thread may be waiting
  // for it.
  CloseLink();
  ReportLoss();
}

// The session's end reaches the driver once, whichever of the reading
// thread, the transport's events and an abandoned command saw it first.
void KorvConnector::ReportLoss() {
  SetOpen(false);
  SetLoggedIn(false);
  // exchange returns the old value, so of several callers just the first goes on to notify the
  // owner. Open clears the flag for the next session.
  if (loss_reported_.exchange(true)) return;
  if (NotifyOwnerOnLoss() && Owner() != nullptr) {
    Owner()->SetConnectionState(DSProtocolStatus::CONN_CLOSED);
    Owner()->Notify(MT_DEVICE_CLOSED, nullptr, nullptr);
  }
}

void KorvConnector::ClearResponseTimeout(bool clear) {
  if (transport_) transport_->ClearResponseTimeout(clear);
}

bool KorvConnector::SendText(const std::string& text) {
  return transport_ && transport_->Send(text.data(), text.size(), 0);
}

// Waits for the receiving side to recognise something. kSeen says only that prompt_event_ was set;
// the caller must read state_ to learn whether it was a prompt, a refusal or a loss. The wait runs
// in slices of at most 50 ms so that closing or destruction is noticed soon.
KorvConnector::Wait KorvConnector::WaitPrompt() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(prompt_timeout_ms_);
  for (;;) {
    if (destroying_ || closing_) return kAborted;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return kTimedOut;
    const auto slice = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50));
    // The cast cuts fractions off: with 0.4 ms left it gives 0, and the added millisecond keeps
    // the loop from spinning until the deadline.
    if (prompt_event_.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(slice) +
                           std::chrono::milliseconds(1)))
      return destroying_ || closing_ ? kAborted : kSeen;
  }
}

bool KorvConnector::Login() {
  if (!transport_) {
    Issue(msg::MSG_ERROR, IDS_LOGIN_UNINITIALISED);
    return false;
  }
  Debug("SSH DEBUG: LOGIN() STEP1");
  // SSH gets a single try, since LoginSsh refuses any state other than the one Open leaves behind;
  // the retry setting applies to Telnet.
  if (ssh_ != nullptr) {
    if (LoginSsh()) return true;
    if (!destroying_ && !closing_) CloseLink();
    return false;
  }
  bool ok = false;
  // An attempt that sets final ends the loop whatever the count. This is used for refusals and
  // aborts, where the same answers would not help; a prompt timeout leaves it unset and may be
  // retried.
  for (int attempts = 0;; ++attempts) {
    bool final = false;
    ok = LoginAttempt(attempts == 0, &final);
    if (ok || final || attempts >= retries_) break;
  }
  if (ok) return true;
  if (!destroying_ && !closing_) CloseLink();
  return false;
}

// Runs one Telnet login from the first prompt to the acknowledged terminal type. At each step
// state_ is set before the text is sent, because the answer can arrive on another thread before
// SendText returns and is judged by the state it finds.
bool KorvConnector::LoginAttempt(bool first, bool* final) {
  auto abort = [&] {
    Issue(msg::MSG_ERROR, IDS_LOGIN_DISCONNECT);
    *final = true;
    return false;
  };
  auto fail = [&](int id) {
    Issue(msg::MSG_ERROR, id);
    SetState(kFailed);
    return false;
  };
  // A fresh connection whose switch has already spoken (a negotiation, a
  // "Device:" prompt) goes on; a later attempt starts on a new connection.
  const int entry_state = state_;
  const bool fresh_dialogue = first && (entry_state == kAwaitLogin || entry_state == kAwaitSwitchId ||
                                        entry_state == kPreLoginOutput);
  if (!fresh_dialogue) {
    // The old link must be closed before Open, which would otherwise find it connected and return
    // without resetting the dialogue.
    Debug("SSH DEBUG: LOGIN() STEP2 BEFORE  CloseLinkX()");
    CloseLink();
    if (!Open()) {
      *final = true;
      return false;
    }
    Debug("SSH DEBUG: LOGIN() STEP3 AFTER  CloseLinkX()");
  }

  // Handles whatever comes before the login prompt. Bare negotiation is answered with a return and
  // a "Device:" prompt with the switch id, each followed by another wait; the loop is left when
  // state_ is still kAwaitLogin, meaning the login prompt itself was seen.
  for (;;) {
    const Wait wait = WaitPrompt();
    if (wait == kAborted) return abort();
    if (wait == kTimedOut) return fail(IDS_LOGIN_PROMPT_TIMEOUT);
    const int state = state_;
    if (state == kFailed) {
      std::string last;
      {
        std::lock_guard<std::mutex> lock(lock_);
        last = last_sent_;
      }
      // If the switch id was the last text recorded when the dialogue failed, the message blames
      // the id and not the prompt.
      const bool id_refused = switch_ids_sent_ > 0 && last == trevo_switch_id_;
      Issue(msg::MSG_ERROR, id_refused ? IDS_SWITCH_ID_REJECTED : IDS_LOGIN_PROMPT_FAILED);
      *final = true;
      return false;
    }
    if (state == kPreLoginOutput) {
      SetState(kAwaitLogin);
      if (!SendText("\r")) return false;
      continue;
    }
    if (state == kAwaitSwitchId) {
      // Three submissions are allowed for each connection, as Open resets the count. The fourth
      // "Device:" prompt finds the count at 3 and ends the login.
      if (switch_ids_sent_ >= 3) {
        Issue(msg::MSG_ERROR, IDS_DEVICE_REPEATED);
        SetState(kFailed);
        *final = true;
        return false;
      }
      {
        std::lock_guard<std::mutex> lock(lock_);
        if (!trevo_switch_id_.empty()) last_sent_ = trevo_switch_id_;
      }
      // The dialogue listens for the login prompt (or the next "Device:")
      // again, with or without a switch id to give.
      SetState(kAwaitLogin);
      if (!trevo_switch_id_.empty() && !SendText(trevo_switch_id_)) return false;
      if (!SendText("\r")) return false;
      Issue(msg::MSG_TRACE, IDS_SWITCH_ID_SUBMITTED);
      ++switch_ids_sent_;
      continue;
    }
    break;
  }

  SetState(kAwaitPassword);
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!login_.empty()) last_sent_ = login_;
  }
  if (!SendText(login_ + "\r")) return false;
  Issue(msg::MSG_TRACE, IDS_LOGIN_SUBMITTED);
  Debug("SSH DEBUG: LOGIN() STEP4");
  Wait wait = WaitPrompt();
  if (wait == kAborted) return abort();
  if (wait == kTimedOut) return fail(IDS_PASSWORD_PROMPT_TIMEOUT);
  if (state_ == kFailed) {
    Issue(msg::MSG_ERROR, IDS_LOGIN_REJECTED, login_.c_str());
    *final = true;
    return false;
  }

  if (state_ == kChallengeReceived) {
    SetState(kAwaitTerminalType);
    // The configured Cipher takes precedence; without it the key is derived from the yek setting.
    // Both fill all sixteen bytes that ChallengeResponse works on.
    uint8_t key[16];
    if (has_cipher_key_) {
      std::memcpy(key, cipher_key_, sizeof key);
    } else {
      EncodeVlkKey(yek_.c_str(), key);
    }
    std::string challenge;
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Copied under the lock because LoginRecognition writes challenge_ from the receiving side.
      challenge = challenge_;
    }
    char response[9] = {};
    if (ChallengeResponse(key, challenge.c_str(), response) != 0) {
      Issue(msg::MSG_ERROR, IDS_VLK_FAILED);
      *final = true;
      return false;
    }
    if (response[0] != '\0') {
      if (!SendText(std::string(response, 7))) return false;
      Issue(msg::MSG_TRACE, IDS_RESPONSE_SUBMITTED);
      std::lock_guard<std::mutex> lock(lock_);
      last_sent_.clear();
    }
  } else {
    SetState(kAwaitTerminalType);
    if (!password_.empty()) {
      if (!SendText(password_)) return false;
      Issue(msg::MSG_TRACE, IDS_PASSWORD_SUBMITTED);
      std::lock_guard<std::mutex> lock(lock_);
      last_sent_.clear();
    } else {
      Issue(msg::MSG_INFO, IDS_EMPTY_PASSWORD);
    }
  }
  // This return ends the password or the challenge response sent above, and is also the whole
  // answer when the password is empty.
  if (!SendText("\r")) return false;
  wait = WaitPrompt();
  if (wait == kAborted) return abort();
  if (wait == kTimedOut) return fail(IDS_TERMINAL_PROMPT_TIMEOUT);

  // LoginRecognition goes back to kAwaitPassword when a second "Password: " arrives while the
  // terminal type is awaited. The password is then given once more.
  if (state_ == kAwaitPassword) {
    Debug("SSH DEBUG: LOGIN() STEP7");
    Issue(msg::MSG_INFO, IDS_PASSWORD_CONFIRM);
    {
      // The first prompt's text must not be taken for a second one.
      std::lock_guard<std::mutex> lock(lock_);
      buffer_.clear();
    }
    if (!SendText(password_ + "\r")) {
      Issue(msg::MSG_INFO, IDS_PASSWORD_CONFIRM_FAILED);
      *final = true;
      return false;
    }
    Issue(msg::MSG_INFO, IDS_PASSWORD_CONFIRMED);
    SetState(kAwaitTerminalType);
    // The terminal type is typed only once the switch asks for it.
    wait = WaitPrompt();
    if (wait == kAborted) return abort();
    if (wait == kTimedOut) return fail(IDS_TERMINAL_PROMPT_TIMEOUT);
  }
  if (state_ == kFailed) {
    Issue(msg::MSG_ERROR, IDS_PASSWORD_REJECTED, login_.c_str());
    *final = true;
    return false;
  }

  if (!SubmitTerminalType()) return false;
  // Byte-by-byte sending was needed for the dialogue and now stays on only if the ZEPL setting
  // contains a "t". SendCommand reads the same switch to decide whether replies are searched for
  // an echo.
  transport_->SetSlowSend(zepl_.find('t') != std::string::npos);
  wait = WaitPrompt();
  if (wait == kAborted) return abort();
  if (wait == kTimedOut) return fail(IDS_ZEPL_ACK_TIMEOUT);
  int expected = kAwaitZeplAck;
  // The exchange succeeds only from kAwaitZeplAck. If the connection was lost after the prompt was
  // seen, state_ is already kFailed and a plain store would hide that.
  if (!state_.compare_exchange_strong(expected, kReady)) return false;
  ready_event_.Set();
  ClearResponseTimeout(true);
  return true;
}

// Shared by both logins. With terminal type "zepl" and a ZEPL setting of "t" the text sent is
// "zeplt" and a return. The state changes first, so the acknowledgement cannot be taken for an
// answer to the password.
bool KorvConnector::SubmitTerminalType() {
  SetState(kAwaitZeplAck);
  Debug("SSH DEBUG: LOGIN() STEP8");
  const std::string terminal = terminal_type_ + zepl_ + "\r";
  {
    std::lock_guard<std::mutex> lock(lock_);
    last_sent_ = terminal;
  }
  if (!SendText(terminal)) return false;
  Issue(msg::MSG_TRACE, IDS_TERMINAL_SUBMITTED);
  ConvertMessage(msg::MSG_TRACE, "** TERMINAL TYPE IS: %s **", terminal_type_.c_str());
  return true;
}

// True means that the command was sent, not that it was answered: the reply reaches the sink later
// through ReplyPath. Taking the ready signal gives this command the line, and ReplyPath sets the
// signal again when the sink reports the end. The sink must therefore stay valid until then or
// until the connection is lost.
bool KorvConnector::SendCommand(nim::dsdriver::ReplySink* sink, const std::string& command) {
  if (!transport_ || !transport_->IsConnected() || destroying_ || closing_ || command.empty()) return false;
  if (!ready_event_.Wait(timings_.ready_wait)) {
    Issue(msg::MSG_ERROR, IDS_READY_TIMEOUT);
    return false;
  }
  {
    // All of this is in place before the send, since the first part of the reply may arrive while
    // Send is still running.
    std::lock_guard<std::mutex> lock(lock_);
    echo_ = transport_->IsSlowSend();
    last_sent_ = command;
    buffer_.clear();
    reply_ended_line_ = false;
    sink_ = sink;
    state_ = kCommandPending;
  }
  if (transport_->Send(command.data(), command.size(), response_timeout_ms_)) return true;
  {
    // The sink is dropped so that late text cannot reach a caller who was told of the failure.
    // state_ returns to kReady only if still pending; a loss noted meanwhile keeps its kFailed.
    std::lock_guard<std::mutex> lock(lock_);
    sink_ = nullptr;
    if (state_ == kCommandPending) state_ = kReady;
    last_sent_.clear();
  }
  // Gives back the signal taken above, or the next command would wait for a reply that is not
  // coming.
  if (transport_->IsConnected() && !closing_ && !destroying_) ready_event_.Set();
  return false;
}

// Entry point for the transport, with the connector as its context pointer. Over SSH, codes other
// than 0 and 18 are session events and an empty delivery is ignored; over Telnet everything goes
// to Receive, where null data means that the link dropped.
size_t KorvConnector::OnTransportData(void* connector, const char* data, size_t length, int code) {
  if (connector == nullptr) return 0;
  auto* self = static_cast<KorvConnector*>(connector);
  if (self->ssh_ != nullptr) {
    if (code != 0 && code != 18) {
      self->HandleSshEvent(code, data);
      return length;
    }
    if (data == nullptr || length == 0) return length;
  }
  return self->Receive(data, length);
}

// The caller holds lock_. A waiting login is woken to find kFailed; a pending command's sink gets
// one call with null and length 0 as its end and is then forgotten, so it cannot be called twice.
// In the other states state_ is left as it is.
void KorvConnector::ConnectionLost(bool closeLink) {
  const int state = state_;
  if (state >= kAwaitLogin && state <= kAwaitZeplAck) {
    state_ = kFailed;
    prompt_event_.Set();
  } else if (state == kCommandPending) {
    state_ = kFailed;
    if (sink_ != nullptr) {
      bool done = false;
      sink_->OnReply(nullptr, 0, done);
      sink_ = nullptr;
    }
  }
  if (closeLink) CloseLink();
}

// Sorts received text by state_ while holding lock_. It reports the full length as taken in each
// case, because unfinished text is kept in buffer_ and not left with the transport. After kFailed,
// text is dropped.
size_t KorvConnector::Receive(const char* data, size_t length) {
  bool lost = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (state_ == kFailed) return length;
    if (data == nullptr) {
      Issue(msg::MSG_ERROR, IDS_CONNECTION_DROPPED);
      ConnectionLost(true);
      lost = true;
    } else {
      const std::string text(data, length);
      // The notice ends the session even in the middle of a login or a reply. A waiting login or
      // pending command is kFailed by the time the switch below runs, so this text is not
      // processed further.
      if (check_for_standby_ == 1 && Contains(text, "VQT terminated!")) {
        Issue(msg::MSG_ERROR, IDS_STANDBY, text.c_str());
        ConnectionLost(true);
        lost = true;
      }
      switch (state_.load()) {
        case kAwaitLogin:
        case kAwaitPassword:
        case kAwaitTerminalType:
        case kAwaitZeplAck:
          LoginRecognition(data, length);
          break;
        case kCommandPending:
          ReplyPath(data, length);
          break;
        case kPreLoginOutput:
          if (sink_ != nullptr) ReplyPath(data, length);
          break;
        default:
          break;
      }
      if (buffer_.size() > kMaxReceiveBuffer) {
        // Text nobody consumes must not grow without bound: the command
        // ends as if the connection had been lost.
        buffer_.clear();
        ConnectionLost(true);
        lost = true;
      }
    }
  }
  // The driver hears of the loss outside the session's lock: its listener
  // may call back into the driver.
  if (lost) ReportLoss();
  return length;
}

// Called with lock_ held. It adds the text to buffer_ and searches the whole of it, so a prompt
// split over several deliveries is still found. A match usually empties the buffer and sets
// prompt_event_, with state_ telling the waiting thread what was matched.
void KorvConnector::LoginRecognition(const char* data, size_t length) {
  const int state = state_;
  bool three_byte_prompt = false;
  if (state == kAwaitLogin) {
    std::string description;
    bool telnet = false;
    // Describes up to twelve bytes for the trace. The bytes 255, 253, 1 read "IAC DO 01 "; a
    // delivery of exactly three bytes with such a code counts as bare negotiation, which
    // LoginAttempt answers with a return.
    for (size_t i = 0; i < length && i < 12; ++i) {
      const auto byte = static_cast<uint8_t>(data[i]);
      if (byte >= 240) {
        telnet = true;
        description += TelnetName(byte);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x ", byte);
        description += hex;
      }
    }
    if (telnet) {
      Issue(msg::MSG_TRACE, IDS_TELNET_CODES, description.c_str());
      three_byte_prompt = length == 3;
    } else {
      Issue(msg::MSG_TRACE, IDS_RECEIVED, std::string(data, length).c_str());
    }
  }
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<uint8_t>(data[i]);
    // Zero bytes and those above 127 are left out, so they cannot split a prompt's text in the
    // buffer.
    if (byte >= 1 && byte <= 127) buffer_.push_back(static_cast<char>(byte));
  }
  if (ssh_ != nullptr && state == kAwaitPassword) {
    // Over SSH the login is done by the connect; what the switch says
    // meanwhile waits for the dialogue's next step.
    return;
  }
  if (ssh_ != nullptr && state == kAwaitZeplAck) {
    // LoginSsh waits on zepl_ack_event_ for this step, not on prompt_event_. A line feed is
    // enough; with a return alone, "zepl" and "3" must be in the buffer as well.
    if (Contains(buffer_, "\n") || (Contains(buffer_, "\r") && Contains(buffer_, "zepl") && Contains(buffer_, "3"))) {
      buffer_.clear();
      zepl_ack_event_.Set();
    }
    return;
  }
  bool seen = false;
  bool keep_buffer = false;
  switch (state) {
    case kAwaitLogin:
      if (Contains(buffer_, "Login: ") || Contains(buffer_, "login: ")) {
        seen = true;
      } else if (Contains(buffer_, "Device:")) {
        state_ = kAwaitSwitchId;
        seen = true;
      } else if (three_byte_prompt) {
        state_ = kPreLoginOutput;
        seen = true;
      }
      break;
    case kAwaitPassword:
      if (Contains(buffer_, "Password: ")) {
        seen = true;
      } else if (Rejected(buffer_)) {
        state_ = kFailed;
        seen = true;
      } else if (Contains(buffer_, "Response: ")) {
        const size_t at = buffer_.find("Challenge:");
        if (at != std::string::npos) {
          // Ten is the length of "Challenge:". After the blanks, digits are collected up to the
          // next blank and other characters are passed over: "Challenge: 12-34 Response: " gives
          // "1234". At most 39 digits are kept.
          size_t i = at + 10;
          while (i < buffer_.size() && (buffer_[i] == ' ' || buffer_[i] == '\t' || buffer_[i] == '\r' ||
                                        buffer_[i] == '\n'))
            ++i;
          challenge_.clear();
          for (; i < buffer_.size() && !std::isspace(static_cast<unsigned char>(buffer_[i])); ++i) {
            if (buffer_[i] >= '0' && buffer_[i] <= '9' && challenge_.size() < 39) challenge_.push_back(buffer_[i]);
          }
          state_ = kChallengeReceived;
          seen = true;
        } else {
          state_ = kFailed;
        }
      }
      break;
    case kAwaitTerminalType:
      // Over SSH the prompt also counts without its trailing space. The buffer is kept here, and
      // both logins clear it themselves before they send the password again.
      if (Contains(buffer_, "Password: ") || (ssh_ != nullptr && Contains(buffer_, "Password:"))) {
        state_ = kAwaitPassword;
        seen = true;
        keep_buffer = true;
      } else if (TerminalTypePrompt(buffer_)) {
        seen = true;
      } else if (Rejected(buffer_)) {
        state_ = kFailed;
        seen = true;
      } else if (Contains(buffer_, "LAC>")) {
        // Answered right here without waking the login, which goes on waiting for the terminal
        // type prompt. Clearing the buffer first keeps the same "LAC>" from being answered again;
        // only a failed send wakes the login.
        buffer_.clear();
        if (!SendText(lac_answer_ + "\r")) {
          state_ = kFailed;
          prompt_event_.Set();
        }
      }
      break;
    case kAwaitZeplAck:
      if (Contains(buffer_, "\n") || Contains(buffer_, "\r")) seen = true;
      break;
    default:
      break;
  }
  if (seen) {
    if (!keep_buffer) buffer_.clear();
    prompt_event_.Set();
  }
}

// Called with lock_ held. Turns each line end into a single line feed, cuts off an echoed command
// and offers the buffer to the sink, which says how much it used and whether the reply is
// finished.
void KorvConnector::ReplyPath(const char* data, size_t length) {
  size_t start = 0;
  // A line end may be split between deliveries. "A" and a return, followed by a line feed and "B",
  // must give one line break, so the second half of the pair is skipped.
  if (reply_ended_line_ && length > 0 && (data[0] == '\r' || data[0] == '\n')) start = 1;
  for (size_t i = start; i < length; ++i) {
    const char c = data[i];
    if (c == '\r' || c == '\n') {
      const char pair = c == '\r' ? '\n' : '\r';
      if (i + 1 < length && data[i + 1] == pair) ++i;
      buffer_.push_back('\n');
    } else {
      buffer_.push_back(c);
    }
  }
  if (length > start) reply_ended_line_ = data[length - 1] == '\r' || data[length - 1] == '\n';
  // The command, up to its return and at most 31 characters, is looked for twice, and text before
  // the second occurrence is removed. For the command "AB", the buffer "AB>AB" becomes "AB".
  if (echo_) {
    std::string echo = last_sent_.substr(0, last_sent_.find('\r')).substr(0, 31);
    if (!echo.empty()) {
      const size_t first = buffer_.find(echo);
      const size_t second = first == std::string::npos ? first : buffer_.find(echo, first + echo.size());
      if (second != std::string::npos) buffer_.erase(0, second);
    }
  }
  // Without a sink the command is complete at once. With one, the unused rest stays in buffer_ and
  // is offered again together with the next delivery.
  bool complete = sink_ == nullptr;
  if (sink_ != nullptr && !buffer_.empty()) {
    bool done = false;
    const size_t consumed = sink_->OnReply(buffer_.data(), buffer_.size(), done);
    buffer_.erase(0, std::min(consumed, buffer_.size()));
    complete = done;
  }
  if (complete) {
    sink_ = nullptr;
    // state_ has to be kReady before the signal is set, because a waiting SendCommand may go on
    // immediately.
    state_ = kReady;
    ready_event_.Set();
    ClearResponseTimeout(true);
  }
}

}  // namespace nim::pbx

namespace nim::pbx {

// Takes session events one at a time; false means that an event was dropped because its turn did
// not come in time. While the login waits for the connect, most codes decide its outcome here.
// Later, or for codes not settled here, the report table applies.
bool KorvConnector::HandleSshEvent(int code, const char* data) {
  std::unique_lock<std::timed_mutex> turn(ssh_events_, std::defer_lock);
  if (!turn.try_lock_for(timings_.ssh_event_wait)) {
    // Handling it unserialised could race the event being handled.
    ConvertMessage(msg::MSG_WARNING, "SSH event %d dropped: the session stayed busy", code);
    return false;
  }
  const std::string text = data != nullptr ? data : "";
  const int state = state_;
  auto fail = [&](int id, const std::string& value = std::string()) {
    // The state is set before the event, so the woken login finds kFailed and not the old state.
    SetState(kFailed);
    prompt_event_.Set();
    IssueSsh(msg::MSG_ERROR, id, value);
  };
  if (state == kAwaitPassword || state == kChallengeReceived) {
    switch (code) {
      case 1: {
        // The switch wants a moment after the connect before it talks.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ssh_delay_login_ms_);
        // Sleeps in steps of at most 20 ms so that a close is not held up for the whole delay.
        // Text arriving meanwhile collects in buffer_, and LoginSsh looks through it afterwards.
        while (std::chrono::steady_clock::now() < until && !closing_ && !destroying_)
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
              until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
        prompt_event_.Set();
        return true;
      }
      case 2:
        fail(ssh_messages::IDS_SSH_CONNECT_FAILED, text);
        return true;
      case 17:
        // Also wakes the login as a success: LoginSsh goes on from kChallengeReceived just as it
        // does after a plain connect.
        SetState(kChallengeReceived);
        prompt_event_.Set();
        IssueSsh(msg::MSG_TRACE, ssh_messages::IDS_SSH_CHALLENGE_IGNORED);
        return true;
      case 4:
        fail(ssh_messages::IDS_SSH_DROPPED_AFTER_CONNECT);
        return true;
      case 5:
        fail(ssh_messages::IDS_SSH_CONNECT_ERROR_TEXT, text);
        return true;
      case 6:
        fail(ssh_messages::IDS_SSH_CONNECT_ERROR_CODE, text);
        return true;
      case 3:
        fail(ssh_messages::IDS_SSH_CONTROL_FAILED);
        return true;
      case 8:
      case 20: {
        // These two codes do not return here. They go on to the table, where both are marked as
        // lost, so the link is also closed and the loss reported.
        fail(ssh_messages::IDS_SSH_CONNECTION_TIMEOUT);
        if (debug_) {
          char line[160];
          std::snprintf(line, sizeof line,
                        "SSH DEBUG: KORV_CONNECTOR. TIMED OUT TRYING TO CONNECT. STEP 1. uiSSHcode Error code= %d \n\n",
                        code);
          Debug(line);
        }
        break;
      }
      default:
        break;
    }
  }
  bool lost = false;
  for (const SshEventReport& report : kSshEventReports) {
    if (report.code != code) continue;
    IssueSsh(report.type, report.id, report.withText ? text : std::string());
    if (code == 8) Debug("SSH DEBUG: KORV_CONNECTOR. TIMED OUT WHILE CONNECTED. STEP 2 \n\n");
    lost = report.lost;
  }
  // The loss is handled after this event's turn: closing the link joins
  // threads that may be waiting for the turn.
  turn.unlock();
  if (lost) SshConnectionLost();
  return true;
}

// Ends the login or command under lock_, then closes and reports without it. The close is skipped
// if one is already under way or done. Exceptions end here as a warning and do not travel back
// into the code that delivered the event.
void KorvConnector::SshConnectionLost() {
  try {
    {
      std::lock_guard<std::mutex> lock(lock_);
      ConnectionLost(false);
    }
    if (!ssh_->IsClosed() && !ssh_->IsClosing() && !closing_ && !destroying_) CloseLink();
    ReportLoss();
  } catch (...) {
    ConvertMessage(msg::MSG_WARNING, "Exception Handled in KorvConnector :1");
  }
}

// Runs the SSH login: connect, an optional second password, then the terminal type. The
// credentials are used by the connect itself, so the first thing typed is the repeated password or
// the terminal type.
bool KorvConnector::LoginSsh() {
  if (state_ != kAwaitLogin) {
    // An SSH session is not reopened within a login.
    Debug("SSH DEBUG: LOGIN() STEP2 BEFORE  CloseLinkX()");
    return false;
  }
  auto aborted = [&] {
    Issue(msg::MSG_ERROR, IDS_LOGIN_DISCONNECT);
    return false;
  };
  auto fail = [&](int id) {
    Issue(msg::MSG_ERROR, id);
    SetState(kFailed);
    return false;
  };
  // Must come before the transport is opened: HandleSshEvent treats a code as a connect result
  // only in this state or in kChallengeReceived.
  SetState(kAwaitPassword);
  if (!login_.empty()) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      last_sent_ = login_;
    }
    IssueSsh(msg::MSG_TRACE, ssh_messages::IDS_SSH_LOGIN_SUBMITTED);
    if (!transport_->Open()) {
      if (destroying_ || closing_) return aborted();
      if (state_ != kFailed) SetState(kFailed);
      return false;
    }
  }
  Debug("SSH DEBUG: LOGIN() STEP4");
  Wait wait = WaitPrompt();
  if (wait == kAborted) return aborted();
  if (wait == kTimedOut) {
    IssueSsh(msg::MSG_ERROR, ssh_messages::IDS_SSH_CONNECT_TIMEOUT);
    SetState(kFailed);
    return false;
  }
  Debug("SSH DEBUG: LOGIN() STEP5");
  if (state_ == kFailed) return false;
  if (state_ == kChallengeReceived) Debug("SSH DEBUG: LOGIN() STEP6");
  {
    // During the connect LoginRecognition only collects text, so prompts that came early have to
    // be looked for here. Doing it under the lock together with the state change means that no
    // delivery falls in between; later ones are recognised in the usual way.
    std::lock_guard<std::mutex> lock(lock_);
    state_ = kAwaitTerminalType;
    // The switch may have asked for the password again during the delay.
    if (Contains(buffer_, "Password:")) {
      state_ = kAwaitPassword;
      prompt_event_.Set();
    } else if (TerminalTypePrompt(buffer_)) {
      buffer_.clear();
      prompt_event_.Set();
    }
  }
  // A timeout does not end the login here. If no prompt was recognised, state_ is still
  // kAwaitTerminalType and the terminal type is sent all the same.
  wait = WaitPrompt();
  if (wait == kAborted) return aborted();
  if (state_ == kAwaitPassword) {
    Debug("SSH DEBUG: LOGIN() STEP7");
    Issue(msg::MSG_INFO, IDS_PASSWORD_CONFIRM);
    {
      // The old prompt is removed and the state changed in one step before the password goes out,
      // so the reply is matched as an answer to it and not to the first prompt.
      std::lock_guard<std::mutex> lock(lock_);
      buffer_.clear();
      state_ = kAwaitTerminalType;
    }
    if (!SendText(password_ + "\r")) {
      Issue(msg::MSG_INFO, IDS_PASSWORD_CONFIRM_FAILED);
      return false;
    }
    Issue(msg::MSG_INFO, IDS_PASSWORD_CONFIRMED);
    wait = WaitPrompt();
    if (wait == kAborted) return aborted();
    if (wait == kTimedOut) return fail(IDS_TERMINAL_PROMPT_TIMEOUT);
  }
  if (state_ == kFailed) return false;

  if (!SubmitTerminalType()) return false;
  Debug("SSH DEBUG: LOGIN() STEP9");
  // Polls in steps of 50 ms, because a loss sets state_ and prompt_event_ but not zepl_ack_event_;
  // a single long wait would notice it only at the deadline.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(prompt_timeout_ms_);
  bool acknowledged = false;
  while (!acknowledged) {
    if (destroying_ || closing_) return aborted();
    if (state_ == kFailed) return false;
    if (std::chrono::steady_clock::now() >= until) return fail(IDS_ZEPL_ACK_TIMEOUT);
    acknowledged = zepl_ack_event_.Wait(std::chrono::milliseconds(50));
  }
  int expected = kAwaitZeplAck;
  // As in the Telnet login, a loss that came after the acknowledgement keeps its kFailed, and no
  // ready signal is given.
  if (!state_.compare_exchange_strong(expected, kReady)) return false;
  ready_event_.Set();
  ClearResponseTimeout(true);
  return true;
}

}  // namespace nim::pbx
