/*
 * Sends one mail job along one of two routes. SendMail first asks ReadManualSettings, which loads
 * the target's line into manual_; if that line chooses the manual way, SendJavaMail passes those
 * settings to an outside Java program, otherwise SendBySmtp reads the server from the service's
 * ini file and sends directly. MailSender gives each job its own CMailer, so manual_ is not shared
 * between jobs. Failures are reported to the log and not handed back to the caller of SendMail.
 */
#include "admin/mail/mailer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "admin/admin_messages.h"
#include "admin/mail/mailer_reports.h"
#include "ini/ini_file.h"
#include "layout/layout.h"
#include "process/run_and_wait.h"
#include "protocol/messenger.h"
#include "protocol/string_table.h"

namespace nim::admin {
namespace {

constexpr const char* kManualSettingsFile = "Varnel_Mail_manual.ini";
constexpr const char* kServiceSettingsFile = "Ostrel.ini";
constexpr const char* kMailProgram = "ZQMmailer.jar";
constexpr const char* kSubject = "ALERT: ZQMMessageEvent!";
constexpr const char* kOriginator = "Router";
// The longest JAVA_HOME the mailer takes, its terminating NUL included.
constexpr size_t kJavaHomeBytes = 100;

// Drops each line feed and a carriage return directly before one; a lone carriage return stays.
// "a\r\nb\rc" becomes "ab\rc".
std::string WithoutLineEnds(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') continue;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

MailerEnvironment MailerEnvironment::FromLayout() {
  MailerEnvironment environment;
  environment.settingsFolder = layout::SettingsFolder();
  environment.programsFolder = layout::ProgramsFolder();
  return environment;
}

CMailer::CMailer(MailerEnvironment environment) : environment_(std::move(environment)) { RegisterAdminTexts(); }

CMailer::~CMailer() = default;

void CMailer::SendMail(const std::string& address, const std::string& text, const std::string& name,
                       const std::string& id) {
  // Must run before SendJavaMail, which takes its settings from manual_. On that route the address
  // is not used: the mail goes to the addresses in the manual settings.
  if (ReadManualSettings(name, id)) {
    SendJavaMail(text, id);
    return;
  }
  SendBySmtp(address, text, name);
}

void CMailer::SendBySmtp(const std::string& address, const std::string& text, const std::string& name) {
  const std::string iniPath = environment_.settingsFolder + "/" + kServiceSettingsFile;
  SmtpSettings settings = ReadSmtpSettings(iniPath);
  if (settings.server.empty()) {
    ReportMailProblem(protocol::msg::MSG_ERROR, "%s", protocol::_LS(24066).c_str());
    ReportMailProblem(protocol::msg::MSG_ERROR, "No mail server: section [mail] of %s names no server; mail to %s not sent.",
                      iniPath.c_str(), address.c_str());
    Say("VARNEL: failed to load mapi.dll properly!");
    return;
  }
  // The time limit comes from the environment and replaces whatever the settings held, so it has
  // to be set after the ini file is read.
  settings.timeout = environment_.smtpTimeout;
  const SmtpOutcome outcome = SendSmtpMail(settings, {kOriginator, name, address, kSubject, text});
  if (outcome.sent) {
    Say("GW mail sent to: " + address);
    protocol::ConvertMessage(protocol::msg::MSG_INFO, "GW mail sent to: %s", address.c_str());
    return;
  }
  Say("GW mail to " + address + " failed: " + outcome.error);
  // Reported through ReportMailProblem, not ConvertMessage alone, so that the text is noted and
  // MailerReports::IsReport can recognise the line when it comes back as a system message.
  ReportMailProblem(protocol::msg::MSG_ERROR, "GW mail to %s failed after %d attempt(s): %s", address.c_str(),
                    outcome.attempts, outcome.error.c_str());
}

bool CMailer::ReadManualSettings(const std::string& name, const std::string& id) {
  // A named target goes by SMTP without its settings being looked up, and manual_ keeps its former
  // content.
  if (!name.empty()) return false;
  ini::IniDocument doc;
  std::string line;
  if (ini::LoadDocument(environment_.settingsFolder + "/" + kManualSettingsFile, &doc) == ini::ReadStatus::kOk &&
      doc.GetValue(id, "Name", &line)) {
    manual_ = SplitManualSettings(line);
  } else {
    // Resets every field, so that settings read earlier by this mailer cannot be used for a target
    // that has none.
    manual_ = ManualMailSettings{};
  }
  return manual_.manual;
}

bool CMailer::SendJavaMail(const std::string& text, const std::string& id) {
  const char* javaHome = std::getenv("JAVA_HOME");
  // The count includes the terminating NUL: a path of 99 characters is accepted, one of 100 is
  // refused like an unset or empty variable.
  if (javaHome == nullptr || *javaHome == '\0' || std::strlen(javaHome) + 1 > kJavaHomeBytes) {
    std::string text = protocol::_LS(24091);
    // The placeholder is filled in by hand because Report logs its text as it stands and would
    // leave a "%s" in it.
    if (const size_t key = text.find("%s"); key != std::string::npos) text.replace(key, 2, "JAVA_HOME");
    MailerReports::Get().Report(protocol::msg::MSG_ERROR, text);
    return false;
  }
  // An empty setting still takes its place in the list, so the values after it keep their
  // positions. The message comes last, joined into one line.
  const std::vector<std::string> args = {std::string(javaHome) + "/bin/java",
                                         "-jar",
                                         environment_.programsFolder + "/" + kMailProgram,
                                         manual_.proxyServer,
                                         manual_.proxyPort,
                                         manual_.mailServer,
                                         manual_.mailPort,
                                         manual_.account,
                                         manual_.password,
                                         manual_.fromAddress,
                                         manual_.toAddresses,
                                         manual_.useSSL,
                                         manual_.subject,
                                         WithoutLineEnds(manual_.message + " Details: " + text)};
  const process::RunResult result = process::RunAndWait(args, environment_.programBound);
  // The order of these checks matters: the exit code says something about the mail only when the
  // program was started and ended by itself.
  if (!result.started) {
    ReportMailProblem(protocol::msg::MSG_ERROR, "The mail program for target %s could not be started: %s",
                             id.c_str(), result.error.c_str());
    return false;
  }
  if (result.timedOut) {
    ReportMailProblem(protocol::msg::MSG_ERROR, "The mail program for target %s was stopped after %lld ms.",
                             id.c_str(), static_cast<long long>(environment_.programBound.count()));
    return false;
  }
  if (result.exitCode != 0) {
    ReportMailProblem(protocol::msg::MSG_ERROR, "The mail program for target %s ended with exit code %d.",
                             id.c_str(), result.exitCode);
    return false;
  }
  protocol::ConvertMessage(protocol::msg::MSG_INFO, "The mail program sent the mail of target %s.", id.c_str());
  return true;
}

int MailSender(const MailJob& job, const MailerEnvironment& environment) {
  // This holds for manual targets too, although their mail would go to other addresses. The result
  // is 0 whether or not a mail was sent.
  if (job.address.empty()) return 0;
  CMailer mailer(environment);
  mailer.SendMail(job.address, job.text, job.name, job.id);
  return 0;
}

}  // namespace nim::admin
