#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address_check.h"

namespace nim::varnel {
namespace {

struct Case {
  std::string text;
  bool valid;
};

TEST(AddressCheckTest, SingleAddresses) {
  const std::vector<Case> cases = {
      {"a@b.org", true},
      {"first.last@mail.example.org", true},
      {"a..b@x.org", true},                // two dots in the local part
      {"a@x..org", false},                 // but not in the domain
      {"a.@x.org", false},                 // local part ending with a dot
      {"a@localhost", false},              // a domain needs a dot
      {"a@.x.org", false},                 // nor start with one
      {"a@x.org.", true},
      {"", false},
      {"@x.org", false},
      {"a@", false},
      {"ab", false},
      {"a b@x.org", false},                // a blank outside quotes
      {"a@b@x.org", false},                // "@" is a special in the domain
      {"a(b)@x.org", false},
      {"a;b@x.org", false},
      {"\"john\\ smith\"@x.org", true},    // an escaped blank in a quoted string
      {"\"john smith\"@x.org", false},     // an unescaped one
      {"\"a@b\"@x.org", true},             // an "@" inside quotes does not end the local part
      {"x.\"q\"@x.org", true},             // a quoted string after a dot
      {"\"q\".x@x.org", true},
      {"\"q\"\"r\"@x.org", true},          // right after another quoted string
      {"x\"q\"@x.org", false},             // after an atom character
      {"\"q\"x@x.org", false},             // followed by neither "@" nor "."
      {"\"open@x.org", false},             // never closed
      {"\"q\\", false},
      {"a@x.o\xc3\xa9", false},            // not ASCII
      {"a\x7f@x.org", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidMailAddress(c.text), c.valid) << c.text;
}

TEST(AddressCheckTest, ListsOfAddresses) {
  const std::vector<Case> cases = {
      {"a@b.org,c@d.org", true},
      {"a@b.org, c@d.org", false},  // the blank belongs to the second address
      {"a@b.org,", true},           // a trailing comma
      {"a@b.org,,c@d.org", false},  // two commas in a row
      {"a@b.org,,", false},
      {",a@b.org", false},
      {",", false},
      {"", false},
      {"a@b.org", true},
      {"a@b.org,bad", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidMailAddressList(c.text), c.valid) << c.text;
}

TEST(AddressCheckTest, AutoRecipientLosesEverySmtpPrefix) {
  const std::vector<Case> cases = {
      {"SMTP:a@b.org", true},
      {"SMTP:name", false},
      {"SMTP:", false},
      {"a@b.org", true},
      {"SMTP:SMTP:a@b.org", true},
      {"smtp:a@b.org", false},  // the prefix is matched as written; ":" is a special
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidRecipientAddress(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace nim::varnel
