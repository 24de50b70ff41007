/*
 * Plays the switch's side of an administration session on a loopback TCP port, for tests that need
 * scripted answers and faults. The Accept() worker takes connections and gives each its own
 * worker, which runs the dialogue in Serve(), directly or behind ServeSsh(), and then answers
 * commands from one-shot replies, the object store or the script. Changes made through the store,
 * and those announced from outside, land in history_, from which Stream() sends new records and
 * HistoryListing() lists the visible ones. Records, counters and open sessions are shared under
 * mutex_, while stopping goes through workers_ and the shutdown of descriptors.
 */
#include "pbx_stand_in.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "login/challenge_response.h"
#include "net/tcp.h"

namespace nim::sim {

std::string FixtureReply(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::string line;
  std::string reply;
  bool echo = true;
  while (std::getline(in, line)) {
    // Dropping a trailing return lets files with LF and with CRLF endings give the same reply. A
    // file of "list x", "d1" and "t" becomes "d1\r\nt\r\n"; blank lines after the first are kept.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (echo) {
      echo = false;
      continue;
    }
    reply += line + "\r\n";
  }
  return reply;
}

PbxStandIn::PbxStandIn(const PbxScript& script, int port) : script_(script) {
  // Sessions are served one at a time; a deep backlog keeps the
  // connections of an SSH client's probe from being refused meanwhile.
  const nim::net::ListenResult listening = nim::net::ListenTcp(port, "127.0.0.1", 64);
  listener_ = listening.fd;
  port_ = listening.local_port;
  if (listener_ >= 0) workers_.Start([this] { Accept(); });
}

PbxStandIn::~PbxStandIn() {
  // The order matters: the stop request comes first, then the shutdowns and the notify wake
  // workers that wait on the network or the condition variable. The listener is closed only after
  // the join, so its number cannot be reused while Accept() may still use it.
  workers_.RequestStop();
  if (listener_ >= 0) nim::net::ShutdownDescriptor(listener_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& session : sessions_) nim::net::ShutdownDescriptor(session.first);
  }
  history_changed_.notify_all();
  workers_.StopAndJoin();
  if (listener_ >= 0) nim::net::CloseDescriptor(listener_);
}

void PbxStandIn::SetScript(const PbxScript& script) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A session copies the script when it starts, so a new one reaches later sessions; one already
  // in its dialogue keeps its copy, apart from silent_history_list, which Serve() reads from
  // script_ at each listing.
  script_ = script;
}

int PbxStandIn::Connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

int PbxStandIn::RefusedLogins() {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_logins_;
}

int PbxStandIn::CutSessions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cut_sessions_;
}

std::vector<ReceivedByte> PbxStandIn::Received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::string PbxStandIn::ReceivedText() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const auto& r : received_) text.push_back(r.byte);
  return text;
}

std::vector<std::string> PbxStandIn::Commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::string PbxStandIn::TerminalType() {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminal_type_;
}

void PbxStandIn::ReplyOnce(const std::string& start, const std::string& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  once_replies_.emplace_back(start, reply);
}

void PbxStandIn::Drop() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [fd, streaming] : sessions_) {
    // Shutting down ends the session's reads and writes but leaves the descriptor open; the worker
    // that serves it closes it.
    if (!streaming) nim::net::ShutdownDescriptor(fd);
  }
}

void PbxStandIn::DropStreams() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [fd, streaming] : sessions_) {
    if (streaming) nim::net::ShutdownDescriptor(fd);
  }
}

void PbxStandIn::EndStreams() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A stream compares this count with the value it saw at its start. Going from 2 to 3 ends
  // streams that started at 2, while one started afterwards begins with 3 and runs on.
  ++stream_end_;
  history_changed_.notify_all();
}

int PbxStandIn::Streams() {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const auto& session : sessions_) count += session.second ? 1 : 0;
  return count;
}

int PbxStandIn::StreamsStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_started_;
}

void PbxStandIn::SetHeartbeat(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  heartbeat_on_ = on;
  history_changed_.notify_all();
}

namespace {

void Now(std::string* time, std::string* date) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The switch writes hour, month and day without padding.
  char text[32];
  std::snprintf(text, sizeof text, "%d:%02d", local.tm_hour, local.tm_min);
  *time = text;
  // tm_mon counts from 0, so March is 2 and 7 March gives "3/7".
  std::snprintf(text, sizeof text, "%d/%d", local.tm_mon + 1, local.tm_mday);
  *date = text;
}

constexpr const char* kHistoryFields = "f00000003\t00000005\t00000006\t00000007\t00000008\t00000002\r\n";

std::string RecordText(const PbxHistoryRecord& record) {
  if (!record.raw.empty()) return record.raw;
  return "d" + record.time + "\t" + record.login + "\t" + record.verb + "\t" + record.object + "\t" +
         record.qualifier + "\t" + record.date;
}

// In a stream a line "n" follows each record; HistoryListing() puts it only between records and so
// builds its text from RecordText().
std::string RecordLine(const PbxHistoryRecord& record) { return RecordText(record) + "\r\nn\r\n"; }

}  // namespace

void PbxStandIn::AddHistory(PbxHistoryRecord record, std::chrono::milliseconds delay) {
  record.due = std::chrono::steady_clock::now() + delay;
  std::lock_guard<std::mutex> lock(mutex_);
  history_.push_back(std::move(record));
  history_changed_.notify_all();
}

void PbxStandIn::Announce(const std::string& login, const std::string& verb, const std::string& object,
                          const std::string& qualifier) {
  std::string time, date;
  Now(&time, &date);
  AnnounceAt(time, date, login, verb, object, qualifier);
}

void PbxStandIn::AnnounceRaw(const std::string& line) {
  PbxHistoryRecord record;
  record.raw = line;
  AddHistory(std::move(record), std::chrono::milliseconds(0));
}

void PbxStandIn::AnnounceAt(const std::string& time, const std::string& date, const std::string& login,
                            const std::string& verb, const std::string& object, const std::string& qualifier) {
  PbxHistoryRecord record;
  record.time = time;
  record.date = date;
  record.login = login;
  record.verb = verb;
  record.object = object;
  record.qualifier = qualifier;
  AddHistory(std::move(record), std::chrono::milliseconds(0));
}

std::string PbxStandIn::HistoryListing() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  std::string text = kHistoryFields;
  bool first = true;
  // The reverse walk gives newest first and stops before the forgotten_ oldest entries: with 5
  // records and forgotten_ at 3 it visits indexes 4 and 3. The records stay in history_, because
  // running streams hold an index into it.
  for (auto record = history_.rbegin(); record != history_.rend() - static_cast<long>(forgotten_); ++record) {
    if (record->due > now) continue;
    text += (first ? "" : "n\r\n") + RecordText(*record) + "\r\n";
    first = false;
  }
  return text + "t\r\n";
}

void PbxStandIn::RefuseHistory(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  history_refusal_ = line;
}

void PbxStandIn::ForgetHistory() {
  std::lock_guard<std::mutex> lock(mutex_);
  forgotten_ = history_.size();
}

std::vector<PbxHistoryRecord> PbxStandIn::History() {
  std::lock_guard<std::mutex> lock(mutex_);
  return history_;
}

bool PbxStandIn::Stream(int fd, const PbxScript& script) {
  size_t next;
  unsigned end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[fd] = true;
    ++streams_started_;
    // Starting at the current size means the stream carries only records added from now on; older
    // ones are left to the listing.
    next = history_.size();
    end = stream_end_;
  }
  auto leave = [&](bool alive) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[fd] = false;
    return alive;
  };
  if (!Write(fd, kHistoryFields)) return leave(false);
  auto lastBeat = std::chrono::steady_clock::now();
  while (!workers_.StopRequested()) {
    std::string text;
    bool ended = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The short wait has no condition to test: each pass also has to notice records falling due,
      // a heartbeat, a stop request and a peer that left, and not all of these notify.
      history_changed_.wait_for(lock, std::chrono::milliseconds(20));
      const auto now = std::chrono::steady_clock::now();
      // Records go out in the order they were added, and the first one not yet due holds back
      // those behind it, even if they are due.
      for (; next < history_.size() && history_[next].due <= now; ++next) text += RecordLine(history_[next]);
      // lastBeat moves only when a beat is sent, so after a pause longer than the interval the
      // first beat follows on the next pass. The five tabs leave the other columns empty and put
      // the date in the sixth.
      if (script.heartbeat_interval.count() > 0 && heartbeat_on_ && now - lastBeat >= script.heartbeat_interval) {
        std::string time, date;
        Now(&time, &date);
        text += "d\t\t\t\t\t" + date + "\r\nn\r\n";
        lastBeat = now;
      }
      ended = stream_end_ != end;
    }
    if (ended) text += "t\r\n";
    // Sent without mutex_, so a peer that reads slowly does not hold up other sessions. Records
    // gathered in the last pass go before the closing "t".
    if (!text.empty() && !Write(fd, text)) return leave(false);
    if (ended) return leave(true);
    // A peer that went shows as a readable end of stream.
    if (nim::net::WaitReadable(fd, 0) > 0) {
      char c;
      int error = 0;
      if (nim::net::ReceiveSome(fd, &c, 1, &error) <= 0) return leave(false);
    }
  }
  return leave(false);
}

void PbxStandIn::ClosePort() {
  if (listener_ >= 0) nim::net::ShutdownDescriptor(listener_);
}

std::vector<std::string> PbxStandIn::SshPasswords() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ssh_passwords_;
}

void PbxStandIn::Accept() {
  while (!workers_.StopRequested()) {
    int error = 0;
    int peer_port = 0;
    std::string peer;
    const int fd = nim::net::AcceptTcp(listener_, &error, &peer_port, &peer);
    if (fd < 0) return;
    if (workers_.StopRequested()) {
      nim::net::CloseDescriptor(fd);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
      sessions_[fd] = false;
    }
    const bool started = workers_.Start([this, fd] {
      PbxScript script;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        script = script_;
      }
      if (script.ssh_host_key.empty()) {
        Serve(fd, false);
      } else {
        ServeSsh(fd, script);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The entry goes before the descriptor is closed. In the other order Drop() could shut
        // down an unrelated descriptor that had been given the same number.
        sessions_.erase(fd);
      }
      nim::net::CloseDescriptor(fd);
    });
    if (!started) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.erase(fd);
      }
      nim::net::CloseDescriptor(fd);
      return;
    }
  }
}

void PbxStandIn::Record(const char* data, long n) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  for (long i = 0; i < n; ++i) received_.push_back({data[i], now});
}

bool PbxStandIn::Write(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    int error = 0;
    // A send may take only part of the text, so the loop goes on from the count sent; an empty
    // text succeeds without a send.
    const long n = nim::net::SendSome(fd, text.data() + sent, text.size() - sent, &error);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool PbxStandIn::ReadUntil(int fd, const std::string& end, std::string* text) {
  text->clear();
  while (!workers_.StopRequested()) {
    char c;
    int error = 0;
    // The wait is cut into 100 ms steps so that a stop request is noticed while the peer is
    // silent.
    const int ready = nim::net::WaitReadable(fd, 100);
    if (ready == 0) continue;
    if (ready < 0) return false;
    // Reading single bytes keeps whatever follows the terminator in the socket for the next call.
    // With end "\r", "ab\rcd" yields "ab" and leaves "cd".
    const long n = nim::net::ReceiveSome(fd, &c, 1, &error);
    if (n <= 0) return false;
    Record(&c, 1);
    text->push_back(c);
    if (text->size() >= end.size() && text->compare(text->size() - end.size(), end.size(), end) == 0) {
      text->erase(text->size() - end.size());
      return true;
    }
  }
  return false;
}

void PbxStandIn::Serve(int fd, bool ssh, const std::string& sshLogin) {
  PbxScript script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script = script_;
  }
  std::string line;
  // An SSH session logged in as the script's login before the dialogue.
  std::string session_login = ssh && !sshLogin.empty() ? sshLogin : script.login;
  if (!ssh) {
  if (script.negotiation) {
    if (!Write(fd, std::string("\xff\xfd\x01", 3)) || !ReadUntil(fd, "\r", &line)) return;
  }
  if (!script.switch_id.empty()) {
    for (;;) {
      if (!Write(fd, "Device:") || !ReadUntil(fd, "\r", &line)) return;
      if (line == script.switch_id) break;
    }
  }
  if (script.silent_prompt) {
    while (ReadUntil(fd, "\r", &line)) {
    }
    return;
  }
  if (script.login_delay.count() > 0) std::this_thread::sleep_for(script.login_delay);
  if (!Write(fd, "\r\nLogin: ") || !ReadUntil(fd, "\r", &line)) return;
  // An unknown login is not refused yet: the client still gets the password or challenge prompt,
  // and then the same answer as for a wrong password.
  const bool login_ok = line == script.login || std::find(script.other_logins.begin(), script.other_logins.end(),
                                                          line) != script.other_logins.end();
  session_login = line;
  if (!script.reject_login_text.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++refused_logins_;
    }
    Write(fd, "\r\n" + script.reject_login_text + "\r\n");
    return;
  }
  if (script.challenge) {
    if (!Write(fd, "\r\nChallenge: " + script.challenge_digits + "\r\nResponse: ") || !ReadUntil(fd, "\r", &line))
      return;
    uint8_t key[16];
    nim::pbx::EncodeVlkKey(script.vlk_key.c_str(), key);
    char expected[9];
    const bool known = nim::pbx::ChallengeResponse(key, script.challenge_digits.c_str(), expected) == 0;
    if (!login_ok || !known || line != expected) {
      Write(fd, "\r\nLogin INCORRECT\r\n");
      return;
    }
  } else {
    if (!Write(fd, "\r\nPassword: ") || !ReadUntil(fd, "\r", &line)) return;
    if (!login_ok || line != script.password) {
      Write(fd, "\r\nLogin INCORRECT\r\n");
      return;
    }
  }
  }
  // Over SSH the login is done: the switch asks for the password again.
  if (script.password_confirm || ssh) {
    if (!Write(fd, "\r\nPassword: ") || !ReadUntil(fd, "\r", &line)) return;
    if (line != script.password) return;
  }
  if (!script.lac_answer.empty()) {
    if (!Write(fd, "\r\nLAC>") || !ReadUntil(fd, "\r", &line)) return;
    if (line != script.lac_answer) {
      Write(fd, "\r\nLogin INCORRECT\r\n");
      return;
    }
  }
  if (!Write(fd, "\r\nTerminal Type (for ZEPL) [zepl]: ") || !ReadUntil(fd, "\r", &line)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    terminal_type_ = line;
  }
  if (!Write(fd, "\r\n")) return;

  for (;;) {
    // A command is its lines up to a line "t"; lines end in "\r" or
    // "\r\n". A value that merely ends in "t" does not end it.
    std::string command;
    for (;;) {
      if (!ReadUntil(fd, "\r", &line)) return;
      // With "\r\n" endings the "\n" arrives at the front of the next line. So "chg
      // 1\r\nabc\r\nt\r" is read as "chg 1", "\nabc" and "\nt" and gives the command "chg 1\rabc".
      if (!line.empty() && line.front() == '\n') line.erase(0, 1);
      if (line == "t") break;
      if (command.empty() && line.empty()) continue;
      if (!command.empty()) command += "\r";
      command += line;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(command);
    }
    if (command == "clogoff") return;
    if (command.rfind("cnotify history", 0) == 0) {
      if (script.echo && !Write(fd, "cnotify history\r\n")) return;
      // True means EndStreams() closed the stream with "t", and the session takes further
      // commands; false means the session is over.
      if (!Stream(fd, script)) return;
      continue;
    }
    if (script.reply_delay.count() > 0) std::this_thread::sleep_for(script.reply_delay);
    if (script.echo && !Write(fd, command + "\r\n")) return;
    if (command.rfind("clist history", 0) == 0) {
      bool silent;
      std::string refusal;
      {
        // Taken as the script stands now, so a test can silence a session
        // that is already logged in.
        std::lock_guard<std::mutex> lock(mutex_);
        silent = script_.silent_history_list;
        refusal = history_refusal_;
        // A standing refusal stops this loop before it starts, so one-shot replies stay queued for
        // later. Otherwise the oldest matching one is used and removed.
        for (auto it = once_replies_.begin(); refusal.empty() && it != once_replies_.end(); ++it) {
          if (command.rfind(it->first, 0) != 0) continue;
          refusal = it->second;
          once_replies_.erase(it);
          break;
        }
      }
      if (!refusal.empty()) {
        // A bare error line gets the closing "t" line here; a reply that already holds one is sent
        // unchanged.
        if (refusal.find("\r\nt\r\n") == std::string::npos) refusal += "\r\nt\r\n";
        if (!Write(fd, refusal)) return;
        continue;
      }
      if (silent) {
        while (ReadUntil(fd, "\r", &line)) {
        }
        return;
      }
      if (!Write(fd, HistoryListing())) return;
      continue;
    }
    if (script.vqt_terminated) {
      Write(fd, "VQT terminated!\r\n");
      continue;
    }
    if (script.endless_reply) {
      const std::string filler(200, 'x');
      while (!workers_.StopRequested() && Write(fd, filler + "\r\n")) {
      }
      return;
    }
    bool unanswered = false;
    for (const std::string& start : script.unanswered) unanswered = unanswered || command.rfind(start, 0) == 0;
    if (unanswered) continue;
    std::string reply;
    bool silent = false;
    bool drop = false;
    PbxChange change;
    bool once = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = once_replies_.begin(); it != once_replies_.end(); ++it) {
        if (command.rfind(it->first, 0) != 0) continue;
        reply = it->second;
        once_replies_.erase(it);
        once = true;
        break;
      }
    }
    // A one-shot reply keeps the command from the store, so nothing is changed and no history
    // record follows. Otherwise the store comes first, then exact replies, prefixes and the
    // default.
    if (!once && !store_.Answer(command, &reply, &silent, &change, &drop)) {
      auto found = script.replies.find(command);
      if (found != script.replies.end()) {
        reply = found->second;
      } else {
        reply = script.default_reply;
        size_t matched = 0;
        for (const auto& [start, text] : script.prefix_replies) {
          // The length test keeps the longest start: for "list station 5", "list" sets matched to
          // 4 and "list st" then replaces it with 7.
          if (start.size() >= matched && command.rfind(start, 0) == 0) {
            reply = text;
            matched = start.size();
          }
        }
      }
    }
    if (silent) {
      // Say nothing until the peer goes.
      while (ReadUntil(fd, "\r", &line)) {
      }
      return;
    }
    if (script.silent_mid_reply || script.drop_mid_reply) {
      Write(fd, reply.substr(0, reply.size() / 2));
      if (script.drop_mid_reply) return;
      while (ReadUntil(fd, "\r", &line)) {
      }
      return;
    }
    if (drop) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++cut_sessions_;
      }
      // What the store did stays done; the reply is cut off: part of it
      // goes for a listing, none for a change.
      if (change.verb.empty()) Write(fd, reply);
    } else if (!Write(fd, reply)) {
      return;
    }
    // This runs for a cut reply too, so the history can show a change whose client got no answer.
    // The record is added after the reply is sent, so a stream cannot report the change first.
    if (!change.verb.empty() && script.history_own_changes) {
      PbxHistoryRecord record;
      Now(&record.time, &record.date);
      record.login = session_login;
      record.verb = change.verb;
      record.object = change.zepl_name + (change.next ? " next" : "");
      record.qualifier = change.key;
      AddHistory(std::move(record), script.own_change_delay);
    }
    if (drop) return;
  }
}

}  // namespace nim::sim
