/*
 * Serves SMTP on the loopback address from a single background thread and keeps each accepted
 * message in memory for its owner to inspect. The constructor opens the listener and starts the
 * thread, which accepts one connection at a time and holds the whole conversation before taking
 * the next. Counters, messages and the settings for refused logins and faults are shared with the
 * caller's threads under one mutex. Waits for input last at most 50 ms, so that the stop flag set
 * by the destructor is noticed.
 */
#include "smtp_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace nim::sim {
namespace {

// Collects six bits per character and puts out a byte whenever eight are there. Characters outside
// the alphabet, "=" among them, are skipped and leftover bits dropped: "YWI=" carries 18 bits and
// gives the two bytes "ab".
std::string Base64Decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char c : in) {
    const size_t index = chars.find(c);
    if (index == std::string::npos) continue;
    // Old bits run off the top of the unsigned value; they were put out long before.
    value = (value << 6) | static_cast<unsigned>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return text;
}

// Takes what is between the first "<" and the last ">": "FROM:<x> SIZE=10" gives "x" and "FROM:<>"
// an empty string. Without such a pair the argument comes back whole.
std::string Bare(const std::string& argument) {
  const size_t open = argument.find('<');
  const size_t close = argument.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close < open) return argument;
  return argument.substr(open + 1, close - open - 1);
}

// Reads CRLF lines from one connection, giving up when the stand-in stops.
class LineReader {
 public:
  LineReader(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
  // Bytes behind the line end stay in the buffer for the next call, so commands sent together are
  // answered in order. An unfinished line is not delivered when the peer closes.
  bool Next(std::string* line) {
    for (;;) {
      const size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        *line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      if (!Fill()) return false;
    }
  }
  // Reads and discards until the peer closes or the stand-in stops.
  void Drain() {
    while (Fill()) buffer_.clear();
  }

 private:
  bool Fill() {
    for (;;) {
      if (stop_.load()) return false;
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, 50);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }
  // Borrowed: Serve closes the descriptor after Converse returns.
  int fd_;
  const std::atomic<bool>& stop_;
  std::string buffer_;
};

void Send(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL keeps a client that has gone from ending the process with SIGPIPE. The failure
    // is not reported, and one call may take only part of the text, hence the loop.
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

SmtpStandIn::SmtpStandIn(int port) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0) {
    // The destructor does not run when a constructor throws, so the listener is closed here.
    close(listener_);
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  }
  // With port 0 the system picks the port, and only the bound socket can tell which.
  socklen_t size = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  // Started last, because Serve uses the listener at once.
  thread_ = std::thread([this] { Serve(); });
}

// The thread is joined before the listener is closed, so Serve never polls a descriptor that is
// closed or already reused.
SmtpStandIn::~SmtpStandIn() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  close(listener_);
}

// Replaces the number of refusals still to come; it does not add to it.
void SmtpStandIn::RefuseLogins(int count) {
  std::lock_guard<std::mutex> lock(lock_);
  refuse_ = count;
}

// A drop or a stall after the greeting takes effect from the next conversation, a stall at DATA
// also in one already running.
void SmtpStandIn::SetFault(Fault fault) {
  std::lock_guard<std::mutex> lock(lock_);
  fault_ = fault;
}

// Returns a copy, so the caller can walk through it while further messages arrive.
std::vector<SmtpMessage> SmtpStandIn::Messages() {
  std::lock_guard<std::mutex> lock(lock_);
  return messages_;
}

int SmtpStandIn::LoginAttempts() {
  std::lock_guard<std::mutex> lock(lock_);
  return logins_;
}

int SmtpStandIn::Connections() {
  std::lock_guard<std::mutex> lock(lock_);
  return connections_;
}

// The count covers all messages since the start, so it returns true at once when enough are
// already there, and false when the bound passes first.
bool SmtpStandIn::WaitForMessages(size_t count, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(lock_);
  return arrived_.wait_for(lock, bound, [&] { return messages_.size() >= count; });
}

void SmtpStandIn::Serve() {
  while (!stop_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    {
      // The lock must be released before Converse, which takes the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(lock_);
      ++connections_;
    }
    Converse(fd);
    close(fd);
  }
}

void SmtpStandIn::Converse(int fd) {
  Fault fault;
  {
    std::lock_guard<std::mutex> lock(lock_);
    fault = fault_;
  }
  if (fault == Fault::kDropAtGreeting) return;
  LineReader reader(fd, stop_);
  Send(fd, "220 stand-in ESMTP\r\n");
  if (fault == Fault::kStallAfterGreeting) {
    reader.Drain();
    return;
  }
  SmtpMessage current;
  std::string user;
  std::string password;
  // Records one login and answers whether it is accepted.
  auto login = [&](const std::string& name, const std::string& secret) {
    std::lock_guard<std::mutex> lock(lock_);
    ++logins_;
    // Name and password are not compared with anything; only the count decides. With 2 set, the
    // first two logins are refused and the third accepted.
    if (refuse_ > 0) {
      --refuse_;
      return false;
    }
    user = name;
    password = secret;
    return true;
  };
  auto answerLogin = [&](bool accepted) {
    Send(fd, accepted ? "235 2.7.0 Authentication successful\r\n" : "535 5.7.8 Authentication credentials invalid\r\n");
  };
  std::string line;
  while (reader.Next(&line)) {
    // "MAIL FROM:<x>" splits into the verb "MAIL" and the argument "FROM:<x>"; a line without a
    // space is all verb.
    const std::string verb = Upper(line.substr(0, line.find(' ')));
    const std::string argument = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (verb == "EHLO") {
      Send(fd, "250-stand-in\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n");
    } else if (verb == "HELO") {
      Send(fd, "250 stand-in\r\n");
    } else if (verb == "AUTH") {
      const std::string mechanism = Upper(argument.substr(0, argument.find(' ')));
      std::string initial = argument.find(' ') == std::string::npos ? "" : argument.substr(argument.find(' ') + 1);
      if (mechanism == "PLAIN") {
        if (initial.empty()) {
          Send(fd, "334 \r\n");
          if (!reader.Next(&initial)) return;
        }
        const std::string decoded = Base64Decode(initial);
        // The decoded text is an identity, a name and a password separated by NUL bytes. With an
        // empty identity, "ann" and "pw", the NULs are at 0 and 4, so the name is the 3 bytes from
        // 1. With fewer than two NULs both stay empty, and the login still counts.
        const size_t first = decoded.find('\0');
        const size_t second = first == std::string::npos ? std::string::npos : decoded.find('\0', first + 1);
        const std::string name = second == std::string::npos ? "" : decoded.substr(first + 1, second - first - 1);
        const std::string secret = second == std::string::npos ? "" : decoded.substr(second + 1);
        answerLogin(login(name, secret));
      } else if (mechanism == "LOGIN") {
        std::string name = initial;
        if (name.empty()) {
          Send(fd, "334 VXNlcm5hbWU6\r\n");
          if (!reader.Next(&name)) return;
        }
        Send(fd, "334 UGFzc3dvcmQ6\r\n");
        std::string secret;
        if (!reader.Next(&secret)) return;
        answerLogin(login(Base64Decode(name), Base64Decode(secret)));
      } else {
        Send(fd, "504 5.5.4 Unrecognized authentication type\r\n");
      }
    } else if (verb == "MAIL") {
      // A new MAIL discards the recipients and text of the message before it.
      current = SmtpMessage{};
      current.mailFrom = Bare(argument);
      Send(fd, "250 2.1.0 Ok\r\n");
    } else if (verb == "RCPT") {
      current.rcptTo.push_back(Bare(argument));
      Send(fd, "250 2.1.5 Ok\r\n");
    } else if (verb == "DATA") {
      {
        // Read again, so that a fault set during the session still acts here.
        std::lock_guard<std::mutex> lock(lock_);
        fault = fault_;
      }
      if (fault == Fault::kStallAtData) {
        reader.Drain();
        return;
      }
      Send(fd, "354 End data with <CR><LF>.<CR><LF>\r\n");
      std::string data;
      for (;;) {
        // A connection that ends inside the text leaves no message behind.
        if (!reader.Next(&line)) return;
        if (line == ".") break;
        // The sender doubles a leading dot, so "..x" becomes ".x". The end check comes first,
        // which lets a line ".." be kept as ".".
        if (!line.empty() && line[0] == '.') line.erase(0, 1);
        data += line + "\r\n";
      }
      current.data = data;
      // Taken from the last accepted login on this connection, and empty if there was none.
      current.user = user;
      current.password = password;
      {
        std::lock_guard<std::mutex> lock(lock_);
        // Stored before the 250 is sent, so a client that has its answer can rely on Messages()
        // holding the message.
        messages_.push_back(current);
      }
      arrived_.notify_all();
      Send(fd, "250 2.0.0 Ok: queued\r\n");
    } else if (verb == "RSET" || verb == "NOOP") {
      Send(fd, "250 2.0.0 Ok\r\n");
    } else if (verb == "QUIT") {
      Send(fd, "221 2.0.0 Bye\r\n");
      return;
    } else {
      Send(fd, "502 5.5.2 Error: command not recognized\r\n");
    }
  }
}

}  // namespace nim::sim
