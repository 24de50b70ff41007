/*
 * Builds trigger messages, sends them to the driver over TCP and reads the answer. Body writes the
 * fields as zero-terminated text and BuildTriggerFrame puts the length in front;
 * BuildMalformedFrame starts from the same body and spoils one thing. SendTrigger connects, sends
 * a finished frame and feeds the growing reply to ParseVerdict until it yields a verdict, the time
 * is up or the connection ends. Once there is a verdict, the callback runs before the closing byte
 * is sent.
 */
#include "trigger_frame.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nim::agent {

namespace {

void AppendText(std::string& body, const std::string& text) {
  body += text;
  body.push_back('\0');
}

// Writes the count, then each value's length and bytes. The length does not count the end byte:
// {"x"} becomes "1", "1", "x", each followed by a zero, six bytes in all. An empty list is just
// "0" and its zero.
void AppendValues(std::string& body, const std::vector<std::string>& values) {
  AppendText(body, std::to_string(values.size()));
  for (const auto& value : values) {
    AppendText(body, std::to_string(value.size()));
    body += value;
    body.push_back('\0');
  }
}

// The order of the fields is the format. The user is an argument of its own, so that the kLongUser
// frame can replace it without changing the change.
std::string Body(const TriggerChange& change, const std::string& user) {
  std::string body;
  AppendText(body, "nimbrel-agent");
  AppendText(body, change.dn);
  AppendText(body, change.when);
  AppendText(body, change.operation);
  AppendText(body, "");
  AppendText(body, "subtree");
  AppendText(body, "");
  AppendText(body, user);
  AppendText(body, change.password);
  AppendText(body, "0");
  AppendText(body, "");
  AppendText(body, std::to_string(change.attributes.size()));
  for (const auto& attribute : change.attributes) {
    AppendText(body, attribute.name);
    AppendText(body, std::to_string(attribute.modType));
    AppendValues(body, attribute.oldValues);
    AppendValues(body, attribute.newValues);
  }
  return body;
}

// A descriptor closed on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int ConnectTo(const std::string& host, int port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list) {
    *error = "cannot resolve " + host;
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = list; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    // Reset after the close, so that a failed last address returns -1 and not a closed descriptor.
    fd = -1;
  }
  freeaddrinfo(list);
  if (fd < 0) *error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
  return fd;
}

}  // namespace

// Pads with zeros to ten digits: 45 becomes "0000000045".
std::string LengthField(size_t n) {
  char field[16];
  std::snprintf(field, sizeof field, "%010zu", n);
  return std::string(field, 10);
}

std::string BuildTriggerFrame(const TriggerChange& change) {
  const std::string body = Body(change, change.user);
  // The length counts the body only, not its own ten bytes.
  return LengthField(body.size()) + body;
}

bool MalformedFromName(const std::string& name, Malformed* kind) {
  static const struct {
    const char* name;
    Malformed kind;
  } kNames[] = {{"short", Malformed::kShortBody},       {"huge", Malformed::kHugeLength},
                {"noterm", Malformed::kNoTerminator},   {"longuser", Malformed::kLongUser},
                {"pastbody", Malformed::kValuePastBody}};
  for (const auto& n : kNames) {
    if (name == n.name) {
      *kind = n.kind;
      return true;
    }
  }
  return false;
}

std::string BuildMalformedFrame(const TriggerChange& change, Malformed kind) {
  std::string body = Body(change, change.user);
  switch (kind) {
    case Malformed::kShortBody:
      // Announces 100 bytes more than follow: a body of 50 goes out as "0000000150".
      return LengthField(body.size() + 100) + body;
    case Malformed::kHugeLength:
      return "9999999999" + body;
    case Malformed::kNoTerminator:
      // Every body ends with a field's zero byte, so this removes a terminator. The length is
      // taken afterwards and matches what is sent.
      body.pop_back();
      return LengthField(body.size()) + body;
    case Malformed::kLongUser: {
      const std::string long_body = Body(change, std::string(256, 'u'));
      return LengthField(long_body.size()) + long_body;
    }
    case Malformed::kValuePastBody: {
      TriggerChange one = change;
      one.attributes = {{"cn", 2, {}, {"x"}}};
      std::string b = Body(one, one.user);
      // The value "x" announced with a length far beyond the body.
      const std::string good = std::string("1") + '\0' + "x" + '\0';
      // The body ends with the value's length and text, so the last match is that pair and not the
      // count before it. Replacing "1" by "999" adds two bytes, which the frame length below
      // includes; only the value's own length is wrong.
      const size_t at = b.rfind(good);
      b.replace(at, good.size(), std::string("999") + '\0' + "x" + '\0');
      return LengthField(b.size()) + b;
    }
  }
  return LengthField(body.size()) + body;
}

// A first byte 0x02 accepts at once. The long form is 'd', 0x03, a kind byte and text up to a
// zero. Unknown bytes give kNone just as incomplete ones do, so SendTrigger reads on.
Verdict ParseVerdict(const std::string& bytes) {
  Verdict verdict;
  verdict.raw = bytes;
  if (bytes.empty()) return verdict;
  if (bytes[0] == '\x02') {
    verdict.kind = Verdict::kAccepted;
    return verdict;
  }
  if (bytes.size() < 4 || bytes[0] != 'd' || bytes[1] != '\x03') return verdict;
  const size_t nul = bytes.find('\0', 3);
  if (nul == std::string::npos) return verdict;
  const std::string text = bytes.substr(3, nul - 3);
  if (bytes[2] == 'R') {
    verdict.kind = Verdict::kRejected;
    verdict.message = text;
  } else if (bytes[2] == '\x09') {
    verdict.kind = Verdict::kAccepted;
    const std::string prefix = "Gateway assigned DN:";
    // "Gateway assigned DN:cn=a" gives "cn=a"; text without the prefix is taken whole.
    verdict.assignedDn = text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
  }
  return verdict;
}

Verdict SendTrigger(const std::string& host, int port, const std::string& frame,
                    std::chrono::milliseconds timeout,
                    const std::function<void(const Verdict&)>& beforeClose) {
  // Taken before connecting, so time spent on connecting and sending shortens the wait for the
  // verdict.
  const auto start = std::chrono::steady_clock::now();
  Verdict verdict;
  Fd socket;
  socket.fd = ConnectTo(host, port, &verdict.error);
  if (socket.fd < 0) return verdict;
  for (size_t sent = 0; sent < frame.size();) {
    // MSG_NOSIGNAL turns a broken connection into an error return; SIGPIPE would by default end
    // the process.
    const ssize_t n = ::send(socket.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the driver may refuse before reading all: its verdict still counts
    sent += static_cast<size_t>(n);
  }
  std::string bytes;
  const auto deadline = start + timeout;
  for (;;) {
    // Parsed before the deadline is checked, so a verdict already received counts even when time
    // has run out.
    verdict = ParseVerdict(bytes);
    if (verdict.kind != Verdict::kNone) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      verdict.error = "no verdict within " + std::to_string(timeout.count()) + " ms";
      break;
    }
    pollfd p{socket.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // After a poll timeout the deadline check above ends the loop.
    if (ready <= 0) continue;
    char buffer[512];
    const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      verdict.error = "connection closed without a complete verdict";
      break;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  verdict.raw = bytes;
  // Measured before beforeClose runs, so applying the change is not part of the latency.
  verdict.latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (verdict.kind != Verdict::kNone) {
    // Runs while the connection is still open: the closing byte, and the close by Fd on return,
    // come only after the callback has finished.
    if (beforeClose) beforeClose(verdict);
    const char byte = 0;
    (void)::send(socket.fd, &byte, 1, MSG_NOSIGNAL);  // the driver closes either way
  }
  return verdict;
}

}  // namespace nim::agent
