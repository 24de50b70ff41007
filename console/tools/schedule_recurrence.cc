/*
 * Converts between a recurrence interval in minutes and the pattern and count that stand for it,
 * and between moments in time and their editable text. An interval becomes a pattern and back; a
 * moment becomes a date and an "hh:mm:ss AM" text, which can be stepped part by part, parsed and
 * composed into a moment again. The functions share no state, and the stepping relies on the time
 * text having a part at every third character. Parsing does not check ranges; composing does, and
 * answers nothing for a value out of range.
 */
#include "schedule_recurrence.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nim::varnel {

ShownPattern ShowPattern(float interval) {
  if (interval == 0.0f) return {RecurrencePattern::kOnce, 0};
  if (interval == static_cast<float>(kMinutesPerWeek)) return {RecurrencePattern::kWeekly, 0};
  // The factors are 1/24 and 1/60 as the dialog has them, 32-bit floats.
  const float perHour = 0.016666668f;
  if (interval > static_cast<float>(kMinutesPerDay)) {
    // The interval counts as days only if the quotient, rounded to two places, has zero decimals:
    // 2880 gives "2.00" and 2 days, while 2160 gives "1.50" and falls through to 36 hours.
    const float days = interval * 0.041666668f * perHour;
    char text[64];
    std::snprintf(text, sizeof text, "%2.2f", static_cast<double>(days));
    const char* point = std::strchr(text, '.');
    if (point != nullptr && point[1] == '0' && point[2] == '0') {
      return {RecurrencePattern::kDays, static_cast<int>(days)};
    }
  }
  return {RecurrencePattern::kHours, static_cast<int>(interval * perHour)};
}

int IntervalOf(RecurrencePattern pattern, int n) {
  switch (pattern) {
    case RecurrencePattern::kHours:
      return n * 60;
    case RecurrencePattern::kWeekly:
      return kMinutesPerWeek;
    case RecurrencePattern::kDays:
      // The product fits an int for n up to kMaxRecurrenceCount: 1491308 days are 2147483520
      // minutes.
      return n * kMinutesPerDay;
    case RecurrencePattern::kOnce:
      break;
  }
  return 0;
}

const char* PatternDescription(RecurrencePattern pattern) {
  switch (pattern) {
    case RecurrencePattern::kOnce:
      return "This task will run once only starting at the time\r\nspecified above.";
    case RecurrencePattern::kWeekly:
      return "This task will run once a week, starting at the date \r\nand time specified above.";
    case RecurrencePattern::kHours:
    case RecurrencePattern::kDays:
      break;
  }
  return "This task will start at the time specified above, and \r\nthen repeated using the pattern below.";
}

int TimePartStart(TimePart part) { return static_cast<int>(part) * 3; }

std::optional<TimePart> TimePartOfRange(int start, int end) {
  // A selection from 3 to 5 is the minutes; 3 to 6 takes in the separator and matches no part.
  if (start < 0 || start > 9 || start % 3 != 0 || end != start + 2) return std::nullopt;
  return static_cast<TimePart>(start / 3);
}

TimePart NextTimePart(TimePart part) { return static_cast<TimePart>((static_cast<int>(part) + 1) % 4); }
// Adding 3 modulo 4 steps back by one without a negative operand, so hours go to AM/PM.
TimePart PreviousTimePart(TimePart part) { return static_cast<TimePart>((static_cast<int>(part) + 3) % 4); }

std::string SpinTimePart(TimePart part, const std::string& text, bool up) {
  if (part == TimePart::kAmPm) return text == "AM" ? "PM" : "AM";
  // Text that is no number reads as 0. No part carries into another: minutes "59" stepped up
  // become "00" and the hour stays.
  int value = std::atoi(text.c_str());
  if (part == TimePart::kHours) {
    value = up ? value + 1 : value - 1;
    if (value > 12) value = 1;
    if (value < 1) value = 12;
  } else {
    value = up ? value + 1 : value - 1;
    if (value > 59) value = 0;
    if (value < 0) value = 59;
  }
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d", value);
  return digits;
}

TimeOfDay ParseTimeText(const std::string& text) {
  TimeOfDay time;
  // Each number ends at its separator; without the separator it is 0 and
  // the reading goes on from where it was.
  size_t from = 0;
  auto numberBefore = [&](char separator) {
    const size_t at = text.find(separator, from);
    if (at == std::string::npos) return 0;
    const int value = std::atoi(text.substr(from, at - from).c_str());
    from = at + 1;
    return value;
  };
  time.hours = numberBefore(':');
  time.minutes = numberBefore(':');
  // The blank's position is taken before the seconds are read, because that call moves `from` past
  // it. For "01:05:09 PM" the rest is "PM" and hour 1 becomes 13.
  const size_t blank = text.find(' ', from);
  time.seconds = numberBefore(' ');
  const std::string rest = blank == std::string::npos ? std::string() : text.substr(blank + 1);
  if (rest == "PM" && time.hours < 12) time.hours += 12;
  if (rest == "AM" && time.hours == 12) time.hours = 0;
  return time;
}

std::string FormatTimeText(std::time_t when) {
  std::tm fields{};
  localtime_r(&when, &fields);
  // Written by hand so the console's locale cannot change AM and PM.
  const int hour12 = fields.tm_hour % 12 == 0 ? 12 : fields.tm_hour % 12;
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d %s", hour12, fields.tm_min, fields.tm_sec,
                fields.tm_hour < 12 ? "AM" : "PM");
  return text;
}

CivilDate DateOf(std::time_t when) {
  std::tm fields{};
  localtime_r(&when, &fields);
  return {fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday};
}

std::optional<std::time_t> ComposeDateTime(const CivilDate& date, const TimeOfDay& time) {
  if (date.year < 1900 || date.year > 9999 || date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31 ||
      time.hours < 0 || time.hours > 23 || time.minutes < 0 || time.minutes > 59 || time.seconds < 0 ||
      time.seconds > 59) {
    return std::nullopt;
  }
  std::tm fields{};
  fields.tm_year = date.year - 1900;
  fields.tm_mon = date.month - 1;
  fields.tm_mday = date.day;
  fields.tm_hour = time.hours;
  fields.tm_min = time.minutes;
  fields.tm_sec = time.seconds;
  // -1 lets mktime work out whether daylight saving time is in force at that local time.
  fields.tm_isdst = -1;
  // mktime rewrites the fields in place, so the comparison below needs this copy.
  const std::tm asGiven = fields;
  const std::time_t when = std::mktime(&fields);
  if (when == static_cast<std::time_t>(-1)) return std::nullopt;
  // mktime moves 31 April to 1 May and an hour the clocks skip to the next:
  // neither names a moment.
  if (fields.tm_year != asGiven.tm_year || fields.tm_mon != asGiven.tm_mon || fields.tm_mday != asGiven.tm_mday ||
      fields.tm_hour != asGiven.tm_hour || fields.tm_min != asGiven.tm_min) {
    return std::nullopt;
  }
  return when;
}

}  // namespace nim::varnel
