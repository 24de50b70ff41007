/*
 * Runs ParseLogSpec over a table of specs, comparing file name, cap and percentage, and checks the
 * number reader ParseDecimal separately. Each row becomes its own test, so a failure points at one
 * spec.
 */
#include "server/log_spec.h"

#include <gtest/gtest.h>

#include "server/decimal.h"

namespace nim::server {
namespace {

struct SpecCase {
  const char* spec;
  const char* file;
  int cap_kb;
  int percent;
};

class LogSpecTest : public ::testing::TestWithParam<SpecCase> {};

// Uses EXPECT throughout, so one wrong field does not hide the others.
TEST_P(LogSpecTest, Parses) {
  const SpecCase& c = GetParam();
  const LogSpec parsed = ParseLogSpec(c.spec);
  EXPECT_EQ(parsed.file_name, c.file);
  EXPECT_EQ(parsed.cap_kb, c.cap_kb);
  EXPECT_EQ(parsed.percent, c.percent);
}

// The name ends at the first colon unless that colon follows a single drive letter: "ab:c:d" gives
// "ab", and "c:d" holds no number, so the cap is -1 and the percentage 10.
INSTANTIATE_TEST_SUITE_P(
    Specs, LogSpecTest,
    ::testing::Values(SpecCase{"server.log", "server.log", -1, -1},
                      SpecCase{"server.log:100", "server.log", 100, 10},
                      SpecCase{"server.log:100.50", "server.log", 100, 50},
                      SpecCase{"../dsm.log:3000.30", "../dsm.log", 3000, 30},
                      SpecCase{"server.log:0", "server.log", -1, 10},
                      SpecCase{"server.log:abc", "server.log", -1, 10},
                      SpecCase{"server.log:", "server.log", -1, 10},
                      SpecCase{"server.log:99999.5", "server.log", 99999, 5},
                      // A drive letter: the whole spec is the name.
                      SpecCase{"C:\\logs\\a.log:100.20", "C:\\logs\\a.log:100.20", -1, -1},
                      SpecCase{"ab:c:d", "ab", -1, 10},
                      SpecCase{"x.log:-5.-3", "x.log", -5, -3},
                      SpecCase{"", "", -1, -1}));

TEST(ParseDecimalTest, ReadsLeadingNumberAndSaturates) {
  EXPECT_EQ(ParseDecimal("42"), 42);
  // Leading spaces are skipped and reading stops at the first character that is not a digit.
  EXPECT_EQ(ParseDecimal("  7x"), 7);
  EXPECT_EQ(ParseDecimal("abc"), 0);
  EXPECT_EQ(ParseDecimal("-3"), -3);
  EXPECT_EQ(ParseDecimal(""), 0);
  EXPECT_EQ(ParseDecimal("99999999999999999999"), 2147483647);
  EXPECT_EQ(ParseDecimal("-99999999999999999999"), -2147483647 - 1);
}

}  // namespace
}  // namespace nim::server
