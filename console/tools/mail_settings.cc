/*
 * Turns the fields of one mail target into the one-line manual record and back, and decides when
 * the file is touched. OpenMailSettings prepares the caller's struct before editing;
 * AcceptMailSettings checks it afterwards and stores it. No state is kept between calls: an empty
 * recipient name alone tells that a target is manual and has its settings in the file. Composing
 * and parsing rely on the same field order, so a change to one needs the matching change to the
 * other.
 */
#include "mail_settings.h"

#include <utility>
#include <vector>

#include "address_check.h"
#include "ini/ini_file.h"
#include "layout/layout.h"
#include "protocol/text_scrambler.h"
#include "text/ascii_case.h"

namespace nim::varnel {
namespace {

const char* const kRequiredMissing =
    "You have selected Manual mode and one or more required fields have not been populated.";
const char* const kInvalidTo = "Invalid To email address specified";
const char* const kInvalidFrom = "Invalid From email address specified";
const char* const kInvalidRecipient = "Invalid recipient email address specified";

std::string OrX(const std::string& value) { return value.empty() ? "x" : value; }
// The comparison ignores case, so a stored "X" comes back empty just as "x" does.
std::string FromX(std::string value) { return text::IEquals(value, "x") ? std::string() : std::move(value); }

// The record fields that are written as typed, with the names of their labels.
std::vector<std::pair<const char*, const std::string*>> RecordFields(const MailSettingsFields& f) {
  // The pointers lead into `f`, so the result may be used only while `f` lives. The order decides
  // which field is named when several are bad: account before mail port, for example.
  return {{"Account name", &f.account},  {"From e-mail address", &f.fromAddress}, {"Mail port", &f.mailPort},
          {"Mail server", &f.mailServer}, {"Message", &f.message},                {"Subject", &f.subject},
          {"To e-mail address", &f.toAddresses}, {"Proxy port", &f.proxyPort},    {"Proxy server", &f.proxyServer}};
}

}  // namespace

std::string ManualMailFilePath() { return layout::SettingsFolder() + "/" + kManualMailFileName; }

MailSettingsFields NewTargetFields(const std::string& number) {
  MailSettingsFields fields;
  fields.number = number;
  fields.recipientAddress = "SMTP:";
  // Preset even though the target starts in Auto mode: the port is a required field once the
  // operator switches to Manual.
  fields.mailPort = "25";
  fields.recipientName = "ZQM Administrator";
  fields.messageType = "All";
  fields.deviceClass = "All";
  fields.severity = "Error";
  fields.deviceId = "All";
  fields.mode = MailMode::kAuto;
  return fields;
}

std::string ComposeManualRecord(const MailSettingsFields& f) {
  // The leading "|" makes field 0 empty, so "Manual=YES" counts as field 1. No "|" closes the
  // line, because the parser takes whatever follows the last one as the proxy server.
  return std::string("|Manual=YES|") + (f.useSSL ? "UseSSL=true" : "UseSSL=false") + "|" + f.account + "|" +
         f.fromAddress + "|" + f.mailPort + "|" + f.mailServer + "|" + f.message + "|" +
         protocol::ScrambleText(f.password) + "|" + f.subject + "|" + f.toAddresses + "|" + OrX(f.proxyPort) + "|" +
         OrX(f.proxyServer);
}

void ParseManualRecord(std::string_view record, MailSettingsFields* f) {
  std::string field;
  // Counts the "|" seen so far, which is also the number of the field being collected. In a full
  // record the twelfth "|" stores the proxy port as field 11, and the text left over is the proxy
  // server.
  int number = 0;
  auto store = [&](std::string value) {
    switch (number) {
      case 1:
        // Any other text leaves the mode as the caller had it.
        if (text::IEquals(value, "Manual=YES")) f->mode = MailMode::kManual;
        break;
      case 2: f->useSSL = text::IEquals(value, "UseSSL=true"); break;
      case 3: f->account = std::move(value); break;
      case 4: f->fromAddress = std::move(value); break;
      case 5: f->mailPort = std::move(value); break;
      case 6: f->mailServer = std::move(value); break;
      case 7: f->message = std::move(value); break;
      case 8: f->password = protocol::UnscrambleText(value); break;
      case 9: f->subject = std::move(value); break;
      case 10: f->toAddresses = std::move(value); break;
      case 11: f->proxyPort = FromX(std::move(value)); break;
      default: break;  // the text before the first "|", and extra fields
    }
  };
  for (const char c : record) {
    if (c != '|') {
      field.push_back(c);
      continue;
    }
    store(std::move(field));
    // The text was moved out by the call above; clear() puts the string back into a known empty
    // state for the next field.
    field.clear();
    ++number;
  }
  // The text after the last "|" is the proxy server, as the service reads it.
  if (number > 0) f->proxyServer = FromX(std::move(field));
}

void ReadManualRecord(const std::string& path, MailSettingsFields* fields) {
  ini::IniDocument doc;
  std::string record;
  // The number picks the section, so it must be set before the call.
  if (ini::LoadDocument(path, &doc) == ini::ReadStatus::kOk && doc.GetValue(fields->number, "Name", &record)) {
    ParseManualRecord(record, fields);
  }
}

bool WriteManualRecord(const std::string& path, const MailSettingsFields& fields) {
  const std::string record = ComposeManualRecord(fields);
  // The record holds the account's password: the file is the owner's alone,
  // also when an earlier write left it readable to others.
  return ini::UpdateDocument(
      path, [&](ini::IniDocument& doc) { return doc.SetValue(fields.number, "Name", record); },
      ini::FileAccess::kOwnerOnly);
}

std::string ValidateMailSettings(const MailSettingsFields& f) {
  if (f.mode == MailMode::kManual) {
    // The proxy fields are not in this list: they may stay empty and are then stored as "x".
    for (const std::string* required : {&f.account, &f.fromAddress, &f.mailPort, &f.mailServer, &f.message,
                                        &f.password, &f.subject, &f.toAddresses}) {
      if (required->empty()) return kRequiredMissing;
    }
    // A "|" would shift every later field of the record, a line break would
    // end the INI line; the password is safe, it is stored as hexadecimal.
    for (const auto& [label, value] : RecordFields(f)) {
      if (value->find_first_of("|\r\n") != std::string::npos) {
        return std::string("The field \"") + label + "\" cannot contain \"|\" or a line break.";
      }
    }
    if (!IsValidMailAddressList(f.toAddresses)) return kInvalidTo;
    if (!IsValidMailAddress(f.fromAddress)) return kInvalidFrom;
    return "";
  }
  if (!IsValidRecipientAddress(f.recipientAddress)) return kInvalidRecipient;
  return "";
}

bool AcceptMailSettings(const std::string& manualFile, MailSettingsFields* fields, std::string* refusal) {
  *refusal = ValidateMailSettings(*fields);
  if (!refusal->empty()) return false;
  if (fields->mode != MailMode::kManual) return true;
  // Cleared before the write, so it stays empty in `*fields` even when the write fails.
  fields->recipientName.clear();
  if (!WriteManualRecord(manualFile, *fields)) {
    *refusal = "Could not write " + manualFile;
    return false;
  }
  return true;
}

}  // namespace nim::varnel

namespace nim::varnel {

void OpenMailSettings(const std::string& manualFile, bool newTarget, MailSettingsFields* fields) {
  // Of the old contents only the number survives: the defaults are built in a separate struct
  // before the assignment overwrites them.
  if (newTarget) {
    *fields = NewTargetFields(fields->number);
    return;
  }
  if (!fields->recipientName.empty()) {
    fields->mode = MailMode::kAuto;
    return;
  }
  ReadManualRecord(manualFile, fields);
  // Set after the read, so the target opens in Manual mode even when the file holds no record for
  // it.
  fields->mode = MailMode::kManual;
}

}  // namespace nim::varnel
