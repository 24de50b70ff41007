#pragma once
// One mail by SMTP through libcurl, in place of the platform's simple mail
// interface: the originator's name, one recipient, a subject and a text.

#include <chrono>
#include <string>

namespace nim::admin {

// Section "mail" of "Ostrel.ini": server, port, tls (yes/true/1 asks for
// STARTTLS), account, "@password" (scrambled) and sender (the envelope and
// From address).
struct SmtpSettings {
  std::string server;
  int port = 25;
  bool tls = false;
  std::string account;
  std::string password;
  std::string sender;
  // Bound of one attempt, connection to the end of the message.
  std::chrono::milliseconds timeout{60000};
};

// Reads the section from the INI file; an empty server when it is missing.
SmtpSettings ReadSmtpSettings(const std::string& iniPath);

struct SmtpMail {
  std::string fromName;
  std::string toName;
  std::string toAddress;
  std::string subject;
  std::string body;
};

struct SmtpOutcome {
  bool sent = false;
  int attempts = 0;
  std::string error;  // libcurl's text of the last failure
};

// Sends once, and once more after a failed connection or a refused login.
SmtpOutcome SendSmtpMail(const SmtpSettings& settings, const SmtpMail& mail);

// The message as it goes on the wire: headers, a blank line, the body with
// CRLF line ends. Header values lose their line breaks, so a name or an
// address cannot add a header.
std::string ComposeSmtpMessage(const SmtpSettings& settings, const SmtpMail& mail);

}  // namespace nim::admin
