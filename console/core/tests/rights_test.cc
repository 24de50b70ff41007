/*
 * Checks how lines of the form NAME=value turn into rights in a table. Each test defines a new
 * table, applies some lines and asks which rights are allowed. Everything starts refused, and
 * applying lines can also allow two rights that no line names.
 */
#include "rights.h"

#include <gtest/gtest.h>

namespace nim::varnel {
namespace {

// A table of its own for each use keeps rights granted in one case out of the next; the
// process-wide instance would carry them along.
CSecurityRights Fresh() {
  CSecurityRights table;
  DefineRights(table);
  return table;
}

TEST(ConsoleRights, SixtyOneRightsAllRefusedAtStart) {
  CSecurityRights table = Fresh();
  std::vector<std::string> names;
  table.GetNames(&names);
  EXPECT_EQ(names.size(), 61u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const auto& n : names) EXPECT_FALSE(IsAllowed(table, n)) << n;
  RightInfo info;
  ASSERT_TRUE(table.Lookup("SCHED.GROUP.ADD", &info));
  EXPECT_EQ(info.controlId, 1174);
  ASSERT_TRUE(table.Lookup("REF.TOP", &info));
  EXPECT_EQ(info.controlId, -1);
  // Marks the record so that a failed lookup can be seen to leave it alone. The lookup fails
  // because names are case-sensitive.
  info.name = "unchanged";
  EXPECT_FALSE(table.Lookup("sec.adduser", &info));
  EXPECT_EQ(info.name, "unchanged");
}

TEST(ConsoleRights, OnlyTheExactValueOneAllows) {
  const struct {
    const char* line;
    bool allowed;
  } cases[] = {
      {"SEC.ADDUSER=1", true},     {"SEC.ADDUSER=0", false},  {"SEC.ADDUSER=true", false},
      {"SEC.ADDUSER= 1", false},   {"SEC.ADDUSER=1 ", false}, {"SEC.ADDUSER=01", false},
      {"SEC.ADDUSER=1=2", false},  {"SEC.ADDUSER", false},    {"=SEC.ADDUSER=1", false},
      {"SEC.ADDUSER =1", false},
  };
  for (const auto& c : cases) {
    CSecurityRights table = Fresh();
    ApplyRightLines(table, {c.line});
    EXPECT_EQ(IsAllowed(table, "SEC.ADDUSER"), c.allowed) << c.line;
  }
}

TEST(ConsoleRights, BareNamesAllowNothingAndAreAnswered) {
  CSecurityRights table = Fresh();
  // The answer lists the names that came without a value, in their order. The empty line is left
  // out, and the valid line between them still takes effect.
  EXPECT_EQ(ApplyRightLines(table, {"SEC.ADDUSER", "", "REF.ADD=1", "SEC.CHGPWD"}),
            (std::vector<std::string>{"SEC.ADDUSER", "SEC.CHGPWD"}));
  EXPECT_FALSE(IsAllowed(table, "SEC.ADDUSER"));
  EXPECT_FALSE(IsAllowed(table, "SEC.CHGPWD"));
  EXPECT_TRUE(IsAllowed(table, "REF.ADD"));
  // Refusing a right with 0 is a complete line, so it isn't answered.
  EXPECT_TRUE(ApplyRightLines(table, {"REF.ADD=0"}).empty());
}

TEST(ConsoleRights, UnknownNamesChangeNothingAndLaterLinesWin) {
  CSecurityRights table = Fresh();
  ApplyRightLines(table, {"NO.SUCH=1", "dsm.wizard=1", "SEC.CHGPWD=1", "SEC.CHGPWD=0", "REF.TOP=0", "REF.TOP=1"});
  std::vector<std::string> names;
  table.GetNames(&names);
  EXPECT_EQ(names.size(), 61u);
  // Naming DSM.WIZARD in lower case counts as naming it, but sets no right.
  EXPECT_FALSE(IsAllowed(table, "DSM.WIZARD"));
  // No line named this right, so applying the list allowed it by default.
  EXPECT_TRUE(IsAllowed(table, "DSM.LIFE.RUNALL"));
  // For a repeated name the last line decides: 1 then 0 refuses, while 0 then 1 allows REF.TOP.
  EXPECT_FALSE(IsAllowed(table, "SEC.CHGPWD"));
  EXPECT_TRUE(IsAllowed(table, "REF.TOP"));
}

TEST(ConsoleRights, EmptyListAllowsOnlyRunAllAndWizard) {
  CSecurityRights table = Fresh();
  // Even an empty list has an effect: it allows the two rights that a newly defined table refuses.
  ApplyRightLines(table, {});
  std::vector<std::string> names;
  table.GetNames(&names);
  for (const auto& n : names)
    EXPECT_EQ(IsAllowed(table, n), n == "DSM.LIFE.RUNALL" || n == "DSM.WIZARD") << n;
}

TEST(ConsoleRights, CollectByPrefix) {
  CSecurityRights table = Fresh();
  std::deque<RightInfo> se;
  // The prefix is compared as plain text, without stopping at a dot, so "SE" also collects the SEC
  // names.
  table.Collect("SE", &se);
  EXPECT_EQ(se.size(), 12u);  // the six SE rights and the six SEC rights
  std::deque<RightInfo> none;
  table.Collect("SE.LIFE.ACTIVATE.MORE", &none);
  EXPECT_TRUE(none.empty());
  std::deque<RightInfo> macro;
  table.Collect("MACRO", &macro);
  EXPECT_TRUE(macro.empty());
}

TEST(ConsoleRights, TheProcessTableAlwaysExists) { EXPECT_EQ(&CSecurityRights::Instance(), &CSecurityRights::Instance()); }

}  // namespace
}  // namespace nim::varnel
