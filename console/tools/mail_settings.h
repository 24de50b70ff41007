#pragma once
// One mail target as the mail settings dialog edits it, without widgets:
// the defaults of a new target, the checks of OK and the manual record that
// the administration service's mailer reads from "Varnel_Mail_manual.ini"
// (section: the target's number, key "Name"). The record is one line of
// fields, each after a "|": "Manual=YES", "UseSSL=true|false", account,
// from address, mail port, mail server, message, the scrambled password,
// subject, to addresses, proxy port and proxy server ("x" when empty).

#include <string>
#include <string_view>

namespace nim::varnel {

constexpr const char* kManualMailFileName = "Varnel_Mail_manual.ini";

enum class MailMode { kAuto = 0, kManual = 1 };

struct MailSettingsFields {
  std::string number;
  std::string messageType;
  std::string severity;
  std::string deviceClass;
  std::string deviceId;
  MailMode mode = MailMode::kAuto;
  // Auto mode.
  std::string recipientName;
  std::string recipientAddress;
  // Manual mode.
  std::string proxyServer;
  std::string proxyPort;
  std::string mailServer;
  std::string mailPort;
  bool useSSL = false;
  std::string account;
  std::string password;  // clear; only the record holds it, scrambled
  std::string fromAddress;
  std::string toAddresses;
  std::string subject;
  std::string message;
};

// "<installation root>/Varnel_Mail_manual.ini", where the service reads it.
std::string ManualMailFilePath();

// A new target: Auto, "SMTP:", "ZQM Administrator", "All", "Error", "All",
// "All", mail port "25".
MailSettingsFields NewTargetFields(const std::string& number);

// The record's text for the manual fields (proxy fields "x" when empty).
std::string ComposeManualRecord(const MailSettingsFields& fields);
// Fills the manual fields (and the mode, when field 1 says "Manual=YES")
// from a record's text; proxy fields reading "x" come back empty.
void ParseManualRecord(std::string_view record, MailSettingsFields* fields);

// Reads the target's record from the file (nothing changes when the file or
// the section is missing).
void ReadManualRecord(const std::string& path, MailSettingsFields* fields);
// Stores the record under the target's number; false when the file could
// not be written (it is then left as it was).
bool WriteManualRecord(const std::string& path, const MailSettingsFields& fields);

// The first refusal of OK's checks, or empty when the fields pass: the
// required manual fields, fields that would break the record ("|" or a line
// break), the to and from addresses, the Auto recipient.
std::string ValidateMailSettings(const MailSettingsFields& fields);

// OK of the dialog: checks, then in Manual mode clears the recipient name
// (the mark of a manual target) and writes the record. The refusal (or
// "Could not write <file>") in `*refusal` when it answers false.
bool AcceptMailSettings(const std::string& manualFile, MailSettingsFields* fields, std::string* refusal);

}  // namespace nim::varnel

namespace nim::varnel {

// What the dialog shows when it opens: a new target's defaults; an existing
// target with a recipient name in Auto mode; one without in Manual mode with
// its record read from the file.
void OpenMailSettings(const std::string& manualFile, bool newTarget, MailSettingsFields* fields);

}  // namespace nim::varnel
