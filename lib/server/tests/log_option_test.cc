/*
 * Checks ParseLogOption against a table of options, one test per row, and ParseDecimal against
 * sample numbers. The table fixes what each missing or unreadable part of an option turns into.
 */
#include "server/log_option.h"

#include <gtest/gtest.h>

#include "server/decimal.h"

namespace nim::server {
namespace {

// One option and the three values it must parse to; -1 stands for no cap, or for a percentage left
// unset.
struct OptionCase {
  const char* option;
  const char* file;
  int cap_kb;
  int percent;
};

class LogOptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(LogOptionTest, Parses) {
  const OptionCase& c = GetParam();
  const LogOption parsed = ParseLogOption(c.option);
  EXPECT_EQ(parsed.file_name, c.file);
  EXPECT_EQ(parsed.cap_kb, c.cap_kb);
  EXPECT_EQ(parsed.percent, c.percent);
}

// Without a colon both numbers stay -1; with one, the percentage defaults to 10. A cap of 0 or
// plain text becomes -1, yet 99999 and -5 pass through, since parsing does not bound them.
INSTANTIATE_TEST_SUITE_P(
    Options, LogOptionTest,
    ::testing::Values(OptionCase{"server.log", "server.log", -1, -1},
                      OptionCase{"server.log:100", "server.log", 100, 10},
                      OptionCase{"server.log:100.50", "server.log", 100, 50},
                      OptionCase{"../dsm.log:3000.30", "../dsm.log", 3000, 30},
                      OptionCase{"server.log:0", "server.log", -1, 10},
                      OptionCase{"server.log:abc", "server.log", -1, 10},
                      OptionCase{"server.log:", "server.log", -1, 10},
                      OptionCase{"server.log:99999.5", "server.log", 99999, 5},
                      // A drive letter: the whole option is the name.
                      OptionCase{"C:\\logs\\a.log:100.20", "C:\\logs\\a.log:100.20", -1, -1},
                      OptionCase{"ab:c:d", "ab", -1, 10},
                      OptionCase{"x.log:-5.-3", "x.log", -5, -3},
                      OptionCase{"", "", -1, -1}));

TEST(ParseDecimalTest, ReadsLeadingNumberAndSaturates) {
  EXPECT_EQ(ParseDecimal("42"), 42);
  EXPECT_EQ(ParseDecimal("  7x"), 7);
  EXPECT_EQ(ParseDecimal("abc"), 0);
  EXPECT_EQ(ParseDecimal("-3"), -3);
  EXPECT_EQ(ParseDecimal(""), 0);
  EXPECT_EQ(ParseDecimal("99999999999999999999"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit in an int.
  EXPECT_EQ(ParseDecimal("-99999999999999999999"), -2147483647 - 1);
}

}  // namespace
}  // namespace nim::server
