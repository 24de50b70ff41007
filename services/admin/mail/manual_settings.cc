/*
 * Turns one "|"-separated settings line into a ManualMailSettings. SplitManualSettings collects
 * characters and counts bars, and Store maps each finished field to its member by that count.
 */
#include "admin/mail/manual_settings.h"

#include "protocol/text_scrambler.h"
#include "text/ascii_case.h"

namespace nim::admin {
namespace {

void Store(ManualMailSettings& settings, int number, std::string field) {
  switch (number) {
    case 1: settings.manual = text::IEquals(field, "Manual=YES"); break;
    case 2: settings.useSSL = std::move(field); break;
    case 3: settings.account = std::move(field); break;
    case 4: settings.fromAddress = std::move(field); break;
    case 5: settings.mailPort = std::move(field); break;
    case 6: settings.mailServer = std::move(field); break;
    case 7: settings.message = std::move(field); break;
    case 8: settings.password = protocol::UnscrambleText(field); break;
    case 9: settings.subject = std::move(field); break;
    case 10: settings.toAddresses = std::move(field); break;
    case 11: settings.proxyPort = std::move(field); break;
    default: break;
  }
}

}  // namespace

ManualMailSettings SplitManualSettings(std::string_view line) {
  ManualMailSettings settings;
  std::string field;
  int number = 0;
  for (const char c : line) {
    if (c != '|') {
      field.push_back(c);
      continue;
    }
    // The text before the first bar has number 0 and is ignored, as are numbers above 11. In
    // "|Manual=YES|UseSSL=true|bob", "bob" follows the last bar and so becomes the proxy server,
    // not the account.
    Store(settings, number, std::move(field));
    // A moved-from string has no guaranteed content, so it is cleared before the next field.
    field.clear();
    ++number;
  }
  settings.proxyServer = std::move(field);
  return settings;
}

}  // namespace nim::admin
