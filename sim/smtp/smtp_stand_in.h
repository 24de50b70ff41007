#pragma once
// The outside mail server's role, for tests and demonstrations: a small
// SMTP server on a loopback port that records every message it accepts and
// every login, and can refuse logins, stall or drop connections.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nim::sim {

struct SmtpMessage {
  std::string mailFrom;             // the envelope sender, without brackets
  std::vector<std::string> rcptTo;  // the envelope recipients, without brackets
  std::string data;                 // headers and body as received, dots unstuffed
  std::string user;                 // the login that sent it
  std::string password;
};

// One connection at a time, served on one thread. lock_ guards every
// recorded value and fault setting.
class SmtpStandIn {
 public:
  enum class Fault {
    kNone,
    kStallAfterGreeting,  // greets, then never answers
    kStallAtData,         // answers until DATA, then never again
    kDropAtGreeting,      // closes every connection at once
  };

  // Listens on 127.0.0.1, on `port` or, with 0, a free one.
  explicit SmtpStandIn(int port = 0);
  ~SmtpStandIn();
  SmtpStandIn(const SmtpStandIn&) = delete;
  SmtpStandIn& operator=(const SmtpStandIn&) = delete;

  int port() const { return port_; }
  // The next `count` logins are refused with 535.
  void RefuseLogins(int count);
  void SetFault(Fault fault);

  std::vector<SmtpMessage> Messages();
  int LoginAttempts();
  int Connections();
  // Waits until at least `count` messages arrived; false when the bound ran out.
  bool WaitForMessages(size_t count, std::chrono::milliseconds bound);

 private:
  void Serve();
  void Converse(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<SmtpMessage> messages_;
  int refuse_ = 0;
  int logins_ = 0;
  int connections_ = 0;
  Fault fault_ = Fault::kNone;
  std::thread thread_;
};

}  // namespace nim::sim
