#include "admin/mail/mailer_reports.h"

#include <cstdarg>
#include <cstdio>

#include "admin/mail/message_filter.h"
#include "server/process_log.h"
#include "text/ascii_case.h"

namespace nim::admin {
namespace {

// A log line's text is cut at this many characters.
constexpr size_t kLoggedText = 1023;

}  // namespace

MailerReports& MailerReports::Get() {
  static MailerReports* const reports = new MailerReports;  // never destroyed: mail threads may outlive main
  return *reports;
}

void MailerReports::Report(protocol::msg::MSG_TYPE type, const std::string& text) {
  const std::string logged = text.substr(0, kLoggedText);
  {
    std::lock_guard<std::mutex> lock(lock_);
    const auto now = std::chrono::steady_clock::now();
    while (!noted_.empty() && (noted_.size() >= kMaxNoted || now - noted_.front().second > kMemory)) {
      noted_.pop_front();
    }
    noted_.emplace_back(logged, now);
  }
  // Noted before it is logged: the line may come back at once.
  protocol::ConvertMessage(type, "%s", logged.c_str());
}

bool MailerReports::IsReport(const std::string& line) {
  if (!text::IEquals(ParseMessage(line).srcID, server::LogContext2())) return false;
  std::lock_guard<std::mutex> lock(lock_);
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [text, when] : noted_) {
    if (now - when > kMemory) continue;
    // In a log line the text is followed by the bar of the first context.
    if (line.find(text + "|") != std::string::npos) return true;
  }
  return false;
}

void ReportMailProblem(protocol::msg::MSG_TYPE type, const char* format, ...) {
  char text[kLoggedText + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  MailerReports::Get().Report(type, text);
}

}  // namespace nim::admin
