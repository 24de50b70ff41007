#pragma once
// The console's check of mail addresses, as the mail settings dialog applies
// it to the recipient of an automatic target and to the sender and
// recipients of a manual one: RFC 822's rules folded into one pass over the
// text. No Qt, so the fuzz build takes it alone.

#include <string_view>

namespace nim::varnel {

// One address "local@domain". The local part may hold quoted strings (at its
// start, after a "." or right after another quoted string, each followed by
// "@" or "."), with a backslash escaping the next character; outside them
// only printable characters that are not specials. The domain needs a "."
// and may not start with one or hold two in a row.
bool IsValidMailAddress(std::string_view address);

// Addresses separated by commas: every part must be valid, except that the
// part after the last comma may be empty.
bool IsValidMailAddressList(std::string_view addresses);

// The recipient of an automatic target: valid once every "SMTP:" is removed.
bool IsValidRecipientAddress(std::string_view address);

}  // namespace nim::varnel
