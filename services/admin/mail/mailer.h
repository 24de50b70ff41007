#pragma once
// The mailer: one mail job, sent by SMTP or, for a target whose manual
// settings say so, by the outside mail program ZQMmailer.jar.

#include <chrono>
#include <string>

#include "admin/mail/manual_settings.h"
#include "admin/mail/smtp_mail.h"

namespace nim::admin {

// A job from the message store (a target's address, the line, its name and
// id) or from an event report (the report recipient and text, no name, no id).
struct MailJob {
  std::string address;
  std::string text;
  std::string name;
  std::string id;
};

// Where the mailer finds its settings and programs, and its bounds.
struct MailerEnvironment {
  // Holds "Ostrel.ini" and "Varnel_Mail_manual.ini".
  std::string settingsFolder;
  // Holds "ZQMmailer.jar".
  std::string programsFolder;
  // One SMTP attempt.
  std::chrono::milliseconds smtpTimeout{60000};
  // The mail program is killed when it runs longer.
  std::chrono::milliseconds programBound{std::chrono::minutes(5)};

  // The installation root and the programs folder of the running program.
  static MailerEnvironment FromLayout();
};

class CMailer {
 public:
  explicit CMailer(MailerEnvironment environment);
  virtual ~CMailer();

  // Sends one mail: the manual way when ReadManualSettings says so, by
  // SMTP otherwise.
  void SendMail(const std::string& address, const std::string& text, const std::string& name,
                const std::string& id);
  // True when the target has no name and its settings line says
  // "Manual=YES"; the settings are then read into the mailer. A target
  // without settings, or with "Manual=NO", goes by SMTP to its address.
  bool ReadManualSettings(const std::string& name, const std::string& id);
  // Runs $JAVA_HOME/bin/java -jar <programs>/ZQMmailer.jar with the manual
  // settings and the message; true when it ran and ended with exit code 0.
  // The password goes only into the argument vector, never into a file.
  bool SendJavaMail(const std::string& text, const std::string& id);

  const ManualMailSettings& manual_settings() const { return manual_; }

 private:
  void SendBySmtp(const std::string& address, const std::string& text, const std::string& name);

  MailerEnvironment environment_;
  ManualMailSettings manual_;
};

// Runs one job on a fresh mailer; a job without an address sends nothing.
int MailSender(const MailJob& job, const MailerEnvironment& environment);

}  // namespace nim::admin
