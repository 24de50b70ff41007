/*
 * Table test of FormatErrorText: code 0 gives a fixed text whatever the diagnostic, and a held
 * diagnostic adds a second line to other codes.
 */
#include <gtest/gtest.h>

#include "ldap_connection.h"

namespace nim::ombrin {
namespace {

TEST(OmbrinErrorTextTest, FormatsTheCodeAndTheServersAdditionalText) {
  struct Case {
    int code;
    const char* diagnostic;  // nullptr: the library holds none
    const char* expected;
  };
  const Case cases[] = {
      {0, nullptr, "LDAP is OK"},
      {0, "ignored when all is well", "LDAP is OK"},
      {49, nullptr, "Invalid credentials"},
      {49, "", "Invalid credentials:\n(No LDAP Additional Info)"},
      {32, "no such entry under o=x", "No such object:\nno such entry under o=x"},
      {81, "", "Can't contact LDAP server:\n(No LDAP Additional Info)"},
  };
  for (const Case& c : cases) {
    // A null diagnostic becomes an empty string with a false flag, so only the flag separates the
    // two cases for code 49.
    EXPECT_EQ(FormatErrorText(c.code, c.diagnostic ? c.diagnostic : "", c.diagnostic != nullptr), c.expected)
        << c.code;
  }
}

}  // namespace
}  // namespace nim::ombrin
