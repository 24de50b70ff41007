/*
 * Checks the parser that turns script text into rules and the lookup that picks a rule for a
 * request from its code and counts. The first two tests cover accepted and refused text; the last
 * feeds parsed rules to the lookup.
 */
#include "fault_script.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace std::string_literals;

namespace sim {
namespace {

TEST(FaultScript, ParsesEveryAction) {
  const auto rules = parseFaultScript(
      "# comment\n"
      "\n"
      "on 3 status 7 dup entry\r\n"
      "on 12#2 status -1\n"
      "on * raw 5\\0\\0\\0\\0\\0\\0\\0\\0\\0\\x41\\\\\n"
      "on 8 truncate 12\n"
      "on 1 delay 250\n"
      "  on 11 silence\n"
      "on 2#1 drop\n");
  ASSERT_EQ(rules.size(), 7u);
  EXPECT_EQ(rules[0].code, 3);
  EXPECT_EQ(rules[0].kind, FaultKind::kStatus);
  EXPECT_EQ(rules[0].number, 7);
  EXPECT_EQ(rules[0].bytes, "dup entry");
  EXPECT_EQ(rules[1].occurrence, 2);
  EXPECT_EQ(rules[1].number, -1);
  EXPECT_EQ(rules[1].bytes, "");
  EXPECT_EQ(rules[2].code, -1);
  EXPECT_EQ(rules[2].kind, FaultKind::kRaw);
  // Twelve bytes: the 5, nine zeros, A from \x41 and one backslash from the escaped pair. The
  // zeros are built by count, since a plain C string would end at the first.
  EXPECT_EQ(rules[2].bytes, "5"s + std::string(9, '\0') + "A\\");
  EXPECT_EQ(rules[3].kind, FaultKind::kTruncate);
  EXPECT_EQ(rules[3].number, 12);
  EXPECT_EQ(rules[4].kind, FaultKind::kDelay);
  EXPECT_EQ(rules[4].number, 250);
  EXPECT_EQ(rules[5].kind, FaultKind::kSilence);
  EXPECT_EQ(rules[6].kind, FaultKind::kDrop);
  EXPECT_EQ(rules[6].occurrence, 1);
}

TEST(FaultScript, RejectsBrokenLinesNamingTheLine) {
  const std::string broken[] = {"off 3 drop",     "on 3",          "on x drop",
                                "on 3#0 drop",    "on 3 explode",  "on 3 status",
                                "on 3 delay -5",  "on 3 raw \\q",  "on 3 raw \\x4"};
  for (const std::string& line : broken) {
    try {
      // The valid first line puts the broken one second, so the message has to carry a counted
      // line number.
      parseFaultScript("on 1 drop\n" + line + "\n");
      ADD_FAILURE() << line << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
  }
}

TEST(FaultScript, FirstMatchingRuleDecides) {
  const auto rules = parseFaultScript("on 3#2 drop\non 3 status 7 dup\non *#5 silence\n");
  // The last two arguments count the requests with this code and the requests in all. The first
  // request with code 3 misses #2 and falls to the status rule.
  EXPECT_EQ(findFault(rules, 3, 1, 1)->kind, FaultKind::kStatus);
  EXPECT_EQ(findFault(rules, 3, 2, 2)->kind, FaultKind::kDrop);
  EXPECT_EQ(findFault(rules, 11, 1, 4), nullptr);
  // For * the occurrence is matched against the total of 5, not against the 2 requests with code
  // 11.
  EXPECT_EQ(findFault(rules, 11, 2, 5)->kind, FaultKind::kSilence);
}

}  // namespace
}  // namespace sim
