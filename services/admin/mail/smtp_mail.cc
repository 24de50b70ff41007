/*
 * Builds a plain-text mail and sends it by SMTP through libcurl. ReadSmtpSettings fills the
 * settings from the [mail] section of an ini file; SendSmtpMail composes the message once and
 * gives it to SendOnce, which makes a new curl handle for every attempt and feeds it the text
 * through ReadUpload. The message string must stay unchanged during a transfer, because Upload
 * only points to it.
 */
#include "admin/mail/smtp_mail.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "ini/ini_file.h"
#include "protocol/text_scrambler.h"
#include "text/ascii_case.h"

namespace nim::admin {
namespace {

// Used for header values and addresses: a line end inside one would end its header line and turn
// the rest into another.
std::string OneLine(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

std::string Mailbox(const std::string& name, const std::string& address) {
  const std::string bare = "<" + OneLine(address) + ">";
  if (name.empty()) return bare;
  std::string quoted = "\"";
  for (const char c : OneLine(name)) {
    // Quotes and backslashes are escaped, as a quoted name requires: the name Ann "Al" Roe is
    // written as "Ann \"Al\" Roe" before the address.
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\" " + bare;
}

struct Upload {
  const std::string* text;
  size_t offset = 0;
};

// libcurl calls this until it returns 0, which marks the end of the message. With 10 bytes of text
// and room for 4, the calls return 4, 4, 2 and 0.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const size_t room = size * count;
  const size_t left = upload->text->size() - upload->offset;
  const size_t n = left < room ? left : room;
  std::memcpy(buffer, upload->text->data() + upload->offset, n);
  upload->offset += n;
  return n;
}

CURLcode SendOnce(const SmtpSettings& settings, const SmtpMail& mail, const std::string& message,
                  std::string* error) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    *error = "libcurl could not make a handle";
    return CURLE_FAILED_INIT;
  }
  char errorText[CURL_ERROR_SIZE] = "";
  const std::string url = "smtp://" + settings.server + ":" + std::to_string(settings.port);
  const std::string from = "<" + OneLine(settings.sender) + ">";
  // libcurl does not copy this list, so it is freed only after the transfer.
  curl_slist* recipients = curl_slist_append(nullptr, ("<" + OneLine(mail.toAddress) + ">").c_str());
  Upload upload{&message};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp");
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads; mails are sent from a worker thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  // CURLUSESSL_ALL makes the transfer fail when the server offers no TLS, instead of going on
  // unencrypted.
  if (settings.tls) curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (!settings.account.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, settings.account.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, settings.password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  // Without the upload option libcurl would issue an SMTP command instead of sending a mail.
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  const CURLcode code = curl_easy_perform(curl);
  // The buffer starts empty, so an empty one here means that libcurl gave no details and the
  // general text for the code is used.
  if (code != CURLE_OK) *error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  curl_slist_free_all(recipients);
  curl_easy_cleanup(curl);
  return code;
}

}  // namespace

SmtpSettings ReadSmtpSettings(const std::string& iniPath) {
  SmtpSettings settings;
  ini::IniDocument doc;
  if (ini::LoadDocument(iniPath, &doc) != ini::ReadStatus::kOk) return settings;
  std::string value;
  if (doc.GetValue("mail", "server", &value)) settings.server = value;
  if (doc.GetValue("mail", "port", &value)) {
    const int port = std::atoi(value.c_str());
    // atoi gives 0 for text that is no number, so "abc", like "0" or "70000", leaves the default
    // port in place.
    if (port > 0 && port < 65536) settings.port = port;
  }
  if (doc.GetValue("mail", "tls", &value)) {
    settings.tls = text::IEquals(value, "yes") || text::IEquals(value, "true") || value == "1";
  }
  if (doc.GetValue("mail", "account", &value)) settings.account = value;
  if (doc.GetValue("mail", "@password", &value)) settings.password = protocol::UnscrambleText(value);
  if (doc.GetValue("mail", "sender", &value)) settings.sender = value;
  return settings;
}

std::string ComposeSmtpMessage(const SmtpSettings& settings, const SmtpMail& mail) {
  char date[64] = "";
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &parts);
  std::string message;
  message += "Date: " + std::string(date) + "\r\n";
  message += "From: " + Mailbox(mail.fromName, settings.sender) + "\r\n";
  message += "To: " + Mailbox(mail.toName, mail.toAddress) + "\r\n";
  message += "Subject: " + OneLine(mail.subject) + "\r\n";
  message += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  // Brings the body's line ends to the CRLF that SMTP needs by dropping every carriage return and
  // expanding every line feed: "a\nb\r\nc" becomes "a\r\nb\r\nc".
  for (size_t i = 0; i < mail.body.size(); ++i) {
    const char c = mail.body[i];
    if (c == '\r') continue;
    if (c == '\n') {
      message += "\r\n";
      continue;
    }
    message.push_back(c);
  }
  message += "\r\n";
  return message;
}

SmtpOutcome SendSmtpMail(const SmtpSettings& settings, const SmtpMail& mail) {
  static std::once_flag global;
  // libcurl's global setup must be done before the first handle is made, and call_once keeps
  // concurrent senders from running it twice.
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string message = ComposeSmtpMessage(settings, mail);
  SmtpOutcome outcome;
  for (;;) {
    ++outcome.attempts;
    // Clears the first attempt's error, so that a successful second try returns none.
    outcome.error.clear();
    const CURLcode code = SendOnce(settings, mail, message, &outcome.error);
    if (code == CURLE_OK) {
      outcome.sent = true;
      return outcome;
    }
    // As a logon after a failed send: a second try only when the server
    // could not be reached or refused the login.
    const bool retry = code == CURLE_COULDNT_CONNECT || code == CURLE_LOGIN_DENIED;
    // At most two attempts, the second without a pause. Other failures, such as a timeout, may
    // come after the server has taken the mail, and a repeat could then deliver it twice.
    if (!retry || outcome.attempts >= 2) return outcome;
  }
}

}  // namespace nim::admin
