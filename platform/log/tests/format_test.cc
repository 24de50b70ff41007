/*
 * Checks the length limit, the replacement of place holders and the level gate, the edges where a
 * log text could come out too long, misread or unwanted.
 */
#include "log/format.h"

#include <gtest/gtest.h>

#include <string>

#include "log/level.h"

namespace nim::log {
namespace {

TEST(LogFormatTest, CutsAtTheLimitAndFormatsNothingForANullFormat) {
  const std::string long_argument(3000, 'x');
  EXPECT_EQ(FormatLimited("%s", long_argument.c_str()).size(), kLineLimit);
  EXPECT_EQ(FormatLimited("%d-%s", 7, "a"), "7-a");
  va_list none{};
  // Starts as true to show that the call clears it: a null format is no format error.
  bool failed = true;
  EXPECT_EQ(FormatLimitedV(nullptr, none, kLineLimit, &failed), "");
  EXPECT_FALSE(failed);
}

TEST(LogFormatTest, SubstitutesInOrderAndLeavesSurplusPlaceHolders) {
  struct Case {
    const char* format;
    std::initializer_list<std::string> args;
    const char* expected;
  };
  // Only "%s" and "%d" are place holders; "%%" and "%x" are copied as they stand and use up no
  // argument.
  const Case cases[] = {
      {"DSM %s refused %d changes", {"B", "12"}, "DSM B refused 12 changes"},
      {"%s and %s", {"one"}, "one and %s"},
      {"100%% %x %s", {"a"}, "100%% %x a"},
      {"%s", {"%d"}, "%d"},  // an argument is never read as a format
      {"trailing %", {"a"}, "trailing %"},
  };
  for (const Case& c : cases) EXPECT_EQ(SubstituteArguments(c.format, c.args), c.expected) << c.format;
}

TEST(LogLevelTest, LevelsBelowTheLowestEnabledOneAreOff) {
  EXPECT_TRUE(IsEnabled(kTrace));
  SetLowestEnabledLevel(kWarning);
  EXPECT_FALSE(IsEnabled(kTrace));
  EXPECT_FALSE(IsEnabled(kInformation));
  EXPECT_TRUE(IsEnabled(kWarning));
  EXPECT_TRUE(IsEnabled(kError));
  EXPECT_TRUE(IsEnabled(7));  // out of range counts as an error
  // The gate is shared by the whole process, so it is opened again for tests that run later.
  SetLowestEnabledLevel(kTrace);
  EXPECT_TRUE(IsEnabled(kTrace));
}

}  // namespace
}  // namespace nim::log
