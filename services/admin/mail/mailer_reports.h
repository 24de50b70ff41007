#pragma once
// The mailer's own reports. A mail that fails is logged as an error like
// any other, and a service that sends its errors to the monitor hears that
// line again as a system message; mailed in turn, it would fail in turn,
// for ever. So the mailer notes every text it reports, and the message
// listener never mails a line of its own service that carries one.

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "protocol/messenger.h"

namespace nim::admin {

// lock_ guards noted_.
class MailerReports {
 public:
  // How long a report is recognised after it was logged: well above the
  // monitor's delay in handing lines on.
  static constexpr std::chrono::minutes kMemory{15};
  static constexpr size_t kMaxNoted = 256;

  // The process's one record.
  static MailerReports& Get();

  // Logs the text at the level (never read as a format) and notes it.
  void Report(protocol::msg::MSG_TYPE type, const std::string& text);
  // Whether the system-message line is one of the noted reports coming
  // back: its source is this service and it carries a noted text.
  bool IsReport(const std::string& line);

 private:
  std::mutex lock_;
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> noted_;
};

// Logs a mailer report with printf rules.
void ReportMailProblem(protocol::msg::MSG_TYPE type, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace nim::admin
