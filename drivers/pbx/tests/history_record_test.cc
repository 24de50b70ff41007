// Reading the switch's history records: the handler each record belongs
// to, its key and flags, the verbs, and the padded time stamps that sort
// as text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/korv_driver.h"
#include "driver/korv_history_record.h"
#include "driver/korv_object_handler.h"
#include "pbx_test_support.h"

namespace nim::pbx {
namespace {

// Builds a driver with two handlers from configuration rows of three tab-separated parts. The
// Type1 and Type2 rows name the sections that the remaining rows fill in.
std::unique_ptr<KorvDriver> DriverWithTypes() {
  auto config = nim::test::ConfigFrom({"_ROOT_\tType1\tkorvathStation", "_ROOT_\tType2\tkorvathTrunkGroup",
                                       "korvathStation\tKeys\tkorvExtension", "korvathStation\tZEPLName\tstation",
                                       "korvathStation\tEntry1\t,korvExtension,,8003ff00,K R,,",
                                       "korvathTrunkGroup\tKeys\tkorvGroup",
                                       "korvathTrunkGroup\tZEPLName\ttrunk group",
                                       "korvathTrunkGroup\tEntry1\t,korvGroup,,1001ff00,K R,,"});
  KorvFactories factories = KorvFactories::Default();
  // Both factories return null, so the records can be parsed without a connection to a switch.
  factories.connector = [](auto*, auto*, const std::string&) { return nullptr; };
  factories.listener = [](auto*, auto*, const std::string&) { return nullptr; };
  // release() gives up the configuration as a raw pointer, so this function no longer frees it.
  return std::make_unique<KorvDriver>("PBX1", config.release(), "Korv_Driver", factories);
}

TEST(HistoryRecordTest, RecordsFindTheirHandlerKeyAndFlags) {
  auto driver = DriverWithTypes();
  struct Case {
    std::string line;
    // In these cases 0 is a complete record, 1 a line with its fields cut off or blank, and -1 a
    // line that does not start with d.
    int parsed;
    std::string type;  // empty: no handler
    std::string qualifier;
    // The word next after the object sets the first flag. A colon with text behind the key sets
    // the second, and the key is kept without it: 1234 : x gives 1234.
    bool next, blocked;
  };
  // The words are matched loosely: a dup- prefix, upper case, a blank after the prefix and extra
  // words still lead to the station handler.
  const std::vector<Case> cases = {
      {"d9:05\tadmin\tchange\tstation\t1234\t1/5", 0, "korvathStation", "1234", false, false},
      {"d9:05\tadmin\tadd\tdup-station\t1235\t1/5", 0, "korvathStation", "1235", false, false},
      {"d9:05\tadmin\tadd\tDUP- station\t1235\t1/5", 0, "korvathStation", "1235", false, false},
      {"d9:05\tadmin\tadd\tstation next\t1236\t1/5", 0, "korvathStation", "1236", true, false},
      // The digits at the end of words with three blanks are the key when
      // no qualifier is given.
      {"d9:05\tadmin\tchange\ttrunk group  12\t\t1/5", 0, "korvathTrunkGroup", "12", false, false},
      {"d9:05\tadmin\tchange\tstation extra words\t77\t1/5", 0, "korvathStation", "77", false, false},
      {"d9:05\tadmin\tchange\tstation\t1234 : x\t1/5", 0, "korvathStation", "1234", false, true},
      {"d9:05\tadmin\tchange\tvector\t5\t1/5", 0, "", "5", false, false},
      {"d9:05\tadmin\tchange", 1, "", "", false, false},
      {"d\t\t\t\t\t1/5", 1, "", "", false, false},
      {"x9:05\tadmin\tchange\tstation\t1234\t1/5", -1, "", "", false, false},
  };
  for (const Case& c : cases) {
    KorvHistoryRecord record(driver.get());
    EXPECT_EQ(record.Parse(c.line), c.parsed) << c.line;
    // The fields of a line that was not fully parsed are not checked, so nothing may rely on them.
    if (c.parsed != 0) continue;
    // An object without a handler, such as vector, still parses with 0. Users of a record must
    // therefore check handler for null.
    EXPECT_EQ(record.handler == nullptr ? std::string() : record.handler->GetName(0), c.type) << c.line;
    EXPECT_EQ(record.qualifier, c.qualifier) << c.line;
    EXPECT_EQ(record.next, c.next) << c.line;
    EXPECT_EQ(record.blocked, c.blocked) << c.line;
    EXPECT_EQ(record.login, "admin");
    EXPECT_EQ(record.date, "1/5");
    // The leading d marks the line and is not part of the time.
    EXPECT_EQ(record.time, "9:05");
  }
}

// Verbs may be shortened and in either case: CHA counts as change and del as remove. Verbs without
// an operation, and the empty text, give 0.
TEST(HistoryRecordTest, VerbsGiveOperations) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"change", 2}, {"CHA", 2}, {"add", 1}, {"remove", 3}, {"del", 3}, {"list", 0}, {"", 0}};
  for (const auto& [verb, op] : cases) EXPECT_EQ(VerbToOperation(verb), op) << verb;
}

// A fixed clock on the 10th of the given month in 2026. tm_year counts from 1900 and tm_mon from
// 0, hence the subtractions.
std::tm Month(int month) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = 10;
  return t;
}

// History dates carry no year, so it is chosen by the distance from the clock's month. December
// seen in February is 10 months ahead and becomes 2025, January seen in October is 9 months back
// and becomes 2027, and November seen in June, 5 months ahead, stays in 2026.
TEST(HistoryRecordTest, TimeStampsArePaddedAndTakeTheYearAcrossItsTurn) {
  struct Case {
    int clockMonth;
    std::string date, time, stamp;
  };
  const std::vector<Case> cases = {
      {2, "12/30", "23:59", "2025/12/30::23:59"},
      {10, "1/5", "9:05", "2027/01/05::09:05"},
      {1, "1/5", "9:05", "2026/01/05::09:05"},
      {6, "11/15", "12:00", "2026/11/15::12:00"},
  };
  for (const Case& c : cases) {
    // The clock is passed in, so the result does not depend on the day the test runs. Without a
    // memory each date is judged by the clock alone.
    EXPECT_EQ(BuildTimestamp(c.date, c.time, [&] { return Month(c.clockMonth); }, nullptr), c.stamp) << c.date;
  }
  const auto clock = [] { return Month(1); };
  // Unpadded, 1/5 would sort after 1/15 because the character 5 is greater than 1.
  EXPECT_LT(BuildTimestamp("1/5", "9:05", clock, nullptr), BuildTimestamp("1/15", "9:05", clock, nullptr))
      << "padded stamps sort as text";
  EXPECT_EQ(NormaliseTimestamp("2026/1/5::9:05"), "2026/01/05::09:05");
  // Text that does not have the form of a stamp comes back unchanged instead of being refused.
  EXPECT_EQ(NormaliseTimestamp("not a stamp"), "not a stamp");
}

// The memory carries the previous record from call to call, so one object must serve the whole
// history, read in order. From 1/3 to 12/28 the year steps back to 2025; 12/2 follows within the
// same month and must not step back again to 2024.
TEST(HistoryRecordTest, AHistoryReadNewestFirstStepsBackAYearAtItsTurn) {
  TimestampMemory memory;
  const auto clock = [] { return Month(1); };
  EXPECT_EQ(BuildTimestamp("1/3", "8:00", clock, &memory), "2026/01/03::08:00");
  EXPECT_EQ(BuildTimestamp("12/28", "8:00", clock, &memory), "2025/12/28::08:00");
  EXPECT_EQ(BuildTimestamp("12/2", "8:00", clock, &memory), "2025/12/02::08:00");
}

}  // namespace
}  // namespace nim::pbx
