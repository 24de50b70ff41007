#include "pbx_stand_in.h"

#include <cstdint>
#include <thread>

#include "login/challenge_response.h"
#include "net/tcp.h"

namespace nim::sim {

PbxStandIn::PbxStandIn(const PbxScript& script, int port) : script_(script) {
  // Sessions are served one at a time; a deep backlog keeps the
  // connections of an SSH client's probe from being refused meanwhile.
  const nim::net::ListenResult listening = nim::net::ListenTcp(port, "127.0.0.1", 64);
  listener_ = listening.fd;
  port_ = listening.local_port;
  if (listener_ >= 0) workers_.Start([this] { Accept(); });
}

PbxStandIn::~PbxStandIn() {
  workers_.RequestStop();
  if (listener_ >= 0) nim::net::ShutdownDescriptor(listener_);
  const int fd = current_fd_.load();
  if (fd >= 0) nim::net::ShutdownDescriptor(fd);
  workers_.StopAndJoin();
  if (listener_ >= 0) nim::net::CloseDescriptor(listener_);
}

void PbxStandIn::SetScript(const PbxScript& script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = script;
}

int PbxStandIn::Connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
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

void PbxStandIn::Drop() {
  const int fd = current_fd_.load();
  if (fd >= 0) nim::net::ShutdownDescriptor(fd);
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
    }
    // One session at a time, as the switch's administration port allows.
    current_fd_ = fd;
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
    current_fd_ = -1;
    nim::net::CloseDescriptor(fd);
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
    const int ready = nim::net::WaitReadable(fd, 100);
    if (ready == 0) continue;
    if (ready < 0) return false;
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

void PbxStandIn::Serve(int fd, bool ssh) {
  PbxScript script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script = script_;
  }
  std::string line;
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
  if (!Write(fd, "\r\nLogin: ") || !ReadUntil(fd, "\r", &line)) return;
  const bool login_ok = line == script.login;
  if (!script.reject_login_text.empty()) {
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
    if (script.reply_delay.count() > 0) std::this_thread::sleep_for(script.reply_delay);
    if (script.echo && !Write(fd, command + "\r\n")) return;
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
    std::string reply;
    bool silent = false;
    if (!store_.Answer(command, &reply, &silent)) {
      auto found = script.replies.find(command);
      reply = found != script.replies.end() ? found->second : script.default_reply;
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
    if (!Write(fd, reply)) return;
  }
}

}  // namespace nim::sim
