/*
 * Checks ParseLdif and ParseVerdict on literal input, with no directory or driver running.
 */
#include "ldif_change.h"

#include <gtest/gtest.h>

#include "trigger_frame.h"

namespace nim::agent {
namespace {

TEST(ParseLdif, ReadsAddDeleteAndModifyRecords) {
  // The first record has no changetype and must come out as an add. The last has no blank line
  // after it and must still be parsed.
  const std::string text =
      "# people\n"
      "dn: cn=u9,ou=people,o=test\n"
      "objectClass: top\n"
      "objectClass: person\n"
      "cn: u9\n"
      "description:: YQBi\n"
      "\n"
      "dn: cn=old,ou=people,o=test\n"
      "changetype: modify\n"
      "replace: mail\n"
      "mail: n@x\n"
      "-\n"
      "delete: description\n"
      "-\n"
      "\n"
      "dn: cn=gone,o=test\n"
      "changetype: delete\n";
  std::vector<LdifChange> changes;
  std::string error;
  ASSERT_TRUE(ParseLdif(text, &changes, &error)) << error;
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].changetype, "add");
  ASSERT_EQ(changes[0].attributes.size(), 3u);
  EXPECT_EQ(changes[0].attributes[0].second, (std::vector<std::string>{"top", "person"}));
  // The two objectClass lines share one attribute, so description sits at index 2. The explicit
  // length 3 keeps the zero byte, where a plain literal would stop.
  EXPECT_EQ(changes[0].attributes[2].second[0], std::string("a\0b", 3)) << "base64 values";
  ASSERT_EQ(changes[1].modifications.size(), 2u);
  EXPECT_EQ(changes[1].modifications[0].op, 2);
  EXPECT_EQ(changes[1].modifications[0].values, std::vector<std::string>{"n@x"});
  EXPECT_EQ(changes[1].modifications[1].op, 1);
  EXPECT_TRUE(changes[1].modifications[1].values.empty());
  EXPECT_EQ(changes[2].changetype, "delete");
}

TEST(ParseLdif, RefusesBrokenRecordsWithTheirLine) {
  // Each text breaks one rule: no dn first, an unsupported changetype, a value where a block must
  // open, content in a delete, no colon. The message must name the line given beside it.
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"cn: x\n", "line 1"},
      {"dn: cn=x\nchangetype: modrdn\n", "line 2"},
      {"dn: cn=x\nchangetype: modify\nmail: y\n", "line 3"},
      {"dn: cn=x\nchangetype: delete\ncn: x\n", "line 3"},
      {"dn: cn=x\nnocolon\n", "line 2"},
  };
  for (const auto& c : cases) {
    std::vector<LdifChange> changes;
    std::string error;
    EXPECT_FALSE(ParseLdif(c.text, &changes, &error)) << c.text;
    EXPECT_NE(error.find(c.line), std::string::npos) << error;
  }
}

TEST(ParseVerdict, ReadsEachAnswer) {
  EXPECT_EQ(ParseVerdict("\x02").kind, Verdict::kAccepted);
  // The end byte is added separately, since a std::string made from a literal stops at its first
  // zero.
  const Verdict dn = ParseVerdict(std::string("d\x03\x09Gateway assigned DN:cn=a") + '\0');
  EXPECT_EQ(dn.kind, Verdict::kAccepted);
  EXPECT_EQ(dn.assignedDn, "cn=a");
  const Verdict reject = ParseVerdict(std::string("d\x03Rno") + '\0');
  EXPECT_EQ(reject.kind, Verdict::kRejected);
  EXPECT_EQ(reject.message, "no");
  // Without the zero byte the text could still be growing.
  EXPECT_EQ(ParseVerdict("d\x03Rno").kind, Verdict::kNone) << "incomplete";
}

}  // namespace
}  // namespace nim::agent
