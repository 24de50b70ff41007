#pragma once
// The manual mail settings of one mail target, as the console's
// mail-settings dialog writes them into "Varnel_Mail_manual.ini": one line
// of fields separated by "|", the first empty, then "Manual=YES|NO",
// "UseSSL=true|false", account, from address, mail port, mail server,
// message, the scrambled password, subject, to addresses, proxy port and
// proxy server.

#include <string>
#include <string_view>

namespace nim::admin {

struct ManualMailSettings {
  bool manual = false;  // field 1 is "Manual=YES", case ignored
  std::string useSSL;   // as stored, "UseSSL=true" or "UseSSL=false"
  std::string account;
  std::string fromAddress;
  std::string mailPort;
  std::string mailServer;
  std::string message;
  std::string password;  // unscrambled
  std::string subject;
  std::string toAddresses;
  std::string proxyPort;
  std::string proxyServer;
};

// Splits a settings line: each "|" ends a field, stored by its number; the
// text after the last "|" is the proxy server whatever its number. Missing
// fields stay empty.
ManualMailSettings SplitManualSettings(std::string_view line);

}  // namespace nim::admin
