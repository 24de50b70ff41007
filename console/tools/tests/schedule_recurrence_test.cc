/*
 * Checks, mostly with tables of inputs and results, how an interval in minutes becomes a
 * recurrence pattern and back, how time texts are read, stepped and written, and which dates and
 * times name a moment. The functions are called directly, without a dialog or a service.
 */
#include "schedule_recurrence.h"

#include <gtest/gtest.h>

#include <climits>

namespace nim::varnel {
namespace {

// The largest unit that fits is not simply taken: 1440 shows as 24 hours, 10080 (7 * 1440) as
// weekly, but 20160 as 14 days. 2881 / 1440 is 2.0007 and counts as 2 days, while 3000 / 1440 is
// 2.08 and falls back to 50 hours. 90 is cut to 1 hour, so such rounded values do not convert back
// to the same interval.
TEST(ScheduleRecurrence, AnIntervalIsShownAsItsPattern) {
  struct Case {
    float interval;
    RecurrencePattern pattern;
    // Count of hours or days; 0 where the pattern has no count, and also for the negative
    // interval.
    int n;
  } cases[] = {
      {0, RecurrencePattern::kOnce, 0},     {60, RecurrencePattern::kHours, 1},
      {1440, RecurrencePattern::kHours, 24}, {1500, RecurrencePattern::kHours, 25},
      {2880, RecurrencePattern::kDays, 2},  {10080, RecurrencePattern::kWeekly, 0},
      {20160, RecurrencePattern::kDays, 14}, {-1, RecurrencePattern::kHours, 0},
      {90, RecurrencePattern::kHours, 1},   {4320, RecurrencePattern::kDays, 3},
      // Days of a whole number up to the second decimal count as days.
      {2881, RecurrencePattern::kDays, 2},  {3000, RecurrencePattern::kHours, 50},
  };
  for (const Case& c : cases) {
    const ShownPattern shown = ShowPattern(c.interval);
    EXPECT_EQ(shown.pattern, c.pattern) << c.interval;
    EXPECT_EQ(shown.n, c.n) << c.interval;
  }
}

TEST(ScheduleRecurrence, APatternGivesItsIntervalAndZeroCountsShowAsOnceAgain) {
  EXPECT_EQ(IntervalOf(RecurrencePattern::kHours, 3), 180);
  EXPECT_EQ(IntervalOf(RecurrencePattern::kDays, 2), 2880);
  // Weekly and once ignore the count: 9 still gives one week of 10080 minutes, or 0.
  EXPECT_EQ(IntervalOf(RecurrencePattern::kWeekly, 9), 10080);
  EXPECT_EQ(IntervalOf(RecurrencePattern::kOnce, 9), 0);
  EXPECT_EQ(IntervalOf(RecurrencePattern::kDays, kMaxRecurrenceCount), kMaxRecurrenceCount * 1440);
  // Multiplied as long long so that the check cannot overflow itself; it keeps the largest count
  // within the int range.
  EXPECT_LE(static_cast<long long>(kMaxRecurrenceCount) * 1440, INT_MAX);
  for (RecurrencePattern pattern : {RecurrencePattern::kHours, RecurrencePattern::kDays})
    EXPECT_EQ(ShowPattern(static_cast<float>(IntervalOf(pattern, 0))).pattern, RecurrencePattern::kOnce);
  // Every shown pattern gives back its interval.
  for (int interval : {60, 180, 2880, 10080, 20160})
    EXPECT_EQ(IntervalOf(ShowPattern(interval).pattern, ShowPattern(interval).n), interval) << interval;
}

// 12 AM becomes hour 0, 12 PM stays 12, and 1 PM becomes 13. Without a marker the hour is taken as
// written. The marker is case sensitive, so "01:00:00 pm" stays at 1. Empty or unreadable text
// gives midnight, which a caller cannot tell from a real midnight.
TEST(ScheduleRecurrence, TimeTextsAreReadAsTwelveOrTwentyFourHourTimes) {
  struct Case {
    const char* text;
    int hours, minutes, seconds;
  } cases[] = {
      {"12:00:00 AM", 0, 0, 0},   {"12:00:00 PM", 12, 0, 0}, {"01:00:00 PM", 13, 0, 0},
      {"11:59:58 PM", 23, 59, 58}, {"07:30:15 AM", 7, 30, 15}, {"13:05:00", 13, 5, 0},
      {"01:00:00 pm", 1, 0, 0},   {"", 0, 0, 0},             {"ab:cd:ef GH", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const TimeOfDay time = ParseTimeText(c.text);
    EXPECT_EQ(time.hours, c.hours) << c.text;
    EXPECT_EQ(time.minutes, c.minutes) << c.text;
    EXPECT_EQ(time.seconds, c.seconds) << c.text;
  }
}

// Each part is stepped alone, with no carry: minutes go from 59 to 00 and leave the hour as it is.
// Hours run from 01 to 12, results keep two digits, and an unknown marker such as "xx" becomes AM.
TEST(ScheduleRecurrence, TheSpinWrapsEachPartAndTogglesAmPm) {
  struct Case {
    TimePart part;
    const char* text;
    bool up;
    const char* result;
  } cases[] = {
      {TimePart::kHours, "12", true, "01"},   {TimePart::kHours, "01", false, "12"},
      {TimePart::kHours, "05", true, "06"},   {TimePart::kMinutes, "59", true, "00"},
      {TimePart::kMinutes, "00", false, "59"}, {TimePart::kSeconds, "59", true, "00"},
      {TimePart::kSeconds, "30", false, "29"}, {TimePart::kAmPm, "AM", true, "PM"},
      {TimePart::kAmPm, "PM", false, "AM"},   {TimePart::kAmPm, "xx", true, "AM"},
  };
  for (const Case& c : cases) EXPECT_EQ(SpinTimePart(c.part, c.text, c.up), c.result) << c.text;
}

TEST(ScheduleRecurrence, LeftAndRightWalkTheFourPartsInACircle) {
  EXPECT_EQ(NextTimePart(TimePart::kHours), TimePart::kMinutes);
  EXPECT_EQ(NextTimePart(TimePart::kAmPm), TimePart::kHours);
  EXPECT_EQ(PreviousTimePart(TimePart::kHours), TimePart::kAmPm);
  EXPECT_EQ(PreviousTimePart(TimePart::kSeconds), TimePart::kMinutes);
  // Offsets into a text like "11:59:59 PM", end exclusive: minutes are 3 to 5 and the marker 9 to
  // 11. A range that covers half a part, straddles a separator or starts past the end names no
  // part.
  EXPECT_EQ(TimePartOfRange(9, 11), TimePart::kAmPm);
  EXPECT_EQ(TimePartOfRange(3, 5), TimePart::kMinutes);
  EXPECT_FALSE(TimePartOfRange(3, 4));
  EXPECT_FALSE(TimePartOfRange(2, 4));
  EXPECT_FALSE(TimePartOfRange(12, 14));
}

TEST(ScheduleRecurrence, ADateAndTimeThatDoNotExistNameNoMoment) {
  // Asserted first because the next lines dereference the same result.
  ASSERT_TRUE(ComposeDateTime({2026, 12, 31}, {23, 59, 59}));
  EXPECT_EQ(FormatTimeText(*ComposeDateTime({2026, 12, 31}, {23, 59, 59})), "11:59:59 PM");
  EXPECT_EQ(FormatTimeText(*ComposeDateTime({2026, 12, 31}, {0, 5, 0})), "12:05:00 AM");
  const CivilDate date = DateOf(*ComposeDateTime({2028, 2, 29}, {12, 0, 0}));
  EXPECT_EQ(date.year, 2028);
  EXPECT_EQ(date.month, 2);
  EXPECT_EQ(date.day, 29);
  // Nothing rolls over: hour 24 is refused rather than read as the next day, and 29 February fails
  // in 2026 though it passes in the leap year 2028. 30 December 1899 is a real calendar day and is
  // refused all the same.
  struct Case {
    CivilDate date;
    TimeOfDay time;
  } invalid[] = {
      {{2026, 2, 29}, {10, 0, 0}}, {{2026, 4, 31}, {10, 0, 0}}, {{2026, 13, 1}, {10, 0, 0}},
      {{2026, 1, 1}, {24, 0, 0}},  {{2026, 1, 1}, {25, 0, 0}},  {{2026, 1, 1}, {10, 60, 0}},
      {{2026, 1, 1}, {10, 0, 60}}, {{2026, 1, 0}, {10, 0, 0}},  {{1899, 12, 30}, {0, 0, 0}},
  };
  for (const Case& c : invalid)
    EXPECT_FALSE(ComposeDateTime(c.date, c.time)) << c.date.year << "-" << c.date.month << "-" << c.date.day << " "
                                                  << c.time.hours << ":" << c.time.minutes;
}

}  // namespace
}  // namespace nim::varnel
