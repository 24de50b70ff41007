#pragma once
// The schedule of a scheduled event as the "Scheduler" dialog edits it,
// without widgets: the recurrence patterns and their intervals, how an
// interval is shown as a pattern, the parts of the time text and the spin
// control's steps on them, and the reading of a time text. GUI thread only.

#include <ctime>
#include <optional>
#include <string>

namespace nim::varnel {

// The pattern buttons, in their order.
enum class RecurrencePattern { kOnce = 0, kHours = 1, kWeekly = 2, kDays = 3 };

constexpr int kMinutesPerWeek = 10080;
constexpr int kMinutesPerDay = 1440;
// The largest n the dialog takes: n days in minutes still fit the interval.
constexpr int kMaxRecurrenceCount = 2147483647 / kMinutesPerDay;

// A pattern and its n, as the dialog shows an interval.
struct ShownPattern {
  RecurrencePattern pattern = RecurrencePattern::kOnce;
  int n = 0;
};

// How the dialog shows an interval (minutes): 0 once, 10080 weekly, a whole
// number of days above one day every n days, anything else every n hours
// (the hours cut to a whole number). The arithmetic is the dialog's own, in
// 32-bit floats, so 1440 shows as 24 hours and -1 as 0 hours.
ShownPattern ShowPattern(float interval);

// The interval (minutes) a pattern and its n give: every n hours n × 60,
// weekly 10080, every n days n × 1440, once 0.
int IntervalOf(RecurrencePattern pattern, int n);

// The description label's text for a pattern.
const char* PatternDescription(RecurrencePattern pattern);

// The parts of "hh:mm:ss AM": hours, minutes, seconds, AM/PM.
enum class TimePart { kHours = 0, kMinutes = 1, kSeconds = 2, kAmPm = 3 };
// The character range [start, start + 2) of a part.
int TimePartStart(TimePart part);
// The part whose range is exactly [start, end); none for any other range.
std::optional<TimePart> TimePartOfRange(int start, int end);
TimePart NextTimePart(TimePart part);
TimePart PreviousTimePart(TimePart part);

// One step of the spin control on the text of a part: hours 1 to 12 and
// minutes and seconds 0 to 59, wrapping, written with two digits; AM/PM
// toggles ("AM" becomes "PM", anything else "AM").
std::string SpinTimePart(TimePart part, const std::string& text, bool up);

// The hours, minutes and seconds of a time text: the numbers before the
// first ":", the next ":" and the following blank (0 when a separator is
// missing), then 12 added for "PM" below 12 and 12 "AM" made 0.
struct TimeOfDay {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
};
TimeOfDay ParseTimeText(const std::string& text);

// The time text of a moment, local time: "%I:%M:%S %p" in the C locale.
std::string FormatTimeText(std::time_t when);

struct CivilDate {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
};
CivilDate DateOf(std::time_t when);

// The local moment of a date and a time of day; none when the combination
// names no moment (a day or hour out of range, or an hour the clocks skip).
std::optional<std::time_t> ComposeDateTime(const CivilDate& date, const TimeOfDay& time);

}  // namespace nim::varnel
