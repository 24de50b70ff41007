#include "admin/scheduler/event_date.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <locale>
#include <sstream>

namespace nim::admin {
namespace {

constexpr long kMinutesPerDay = 24 * 60;

// Reads one form of local time; the whole text must be used. tm_isdst -1
// lets mktime choose the offset that was in force at that time.
std::optional<std::time_t> ParseWith(const std::string& text, const char* format) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  std::tm fields{};
  in >> std::get_time(&fields, format);
  if (in.fail()) return std::nullopt;
  in >> std::ws;
  if (!in.eof()) return std::nullopt;
  const std::tm asRead = fields;
  fields.tm_isdst = -1;
  const std::time_t when = std::mktime(&fields);
  if (when == static_cast<std::time_t>(-1)) return std::nullopt;
  // mktime moves 30 February to 2 March: such a day is not a date.
  if (fields.tm_year != asRead.tm_year || fields.tm_mon != asRead.tm_mon || fields.tm_mday != asRead.tm_mday) {
    return std::nullopt;
  }
  return when;
}

bool Digits(const std::string& text, size_t at, size_t count, int* value) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

// The offset at the end of an ISO text ("Z", "+01:00", "-0500"), in
// seconds east of UTC, and where it begins; none without one.
std::optional<std::pair<long, size_t>> TrailingOffset(const std::string& text) {
  // The date and time take the first 19 characters.
  if (text.size() < 20) return std::nullopt;
  if (text.size() == 20 && (text[19] == 'Z' || text[19] == 'z')) return std::make_pair(0L, size_t{19});
  const char sign = text[19];
  if (sign != '+' && sign != '-') return std::nullopt;
  int hours = 0;
  int minutes = 0;
  if (text.size() == 25 && text[22] == ':') {
    if (!Digits(text, 20, 2, &hours) || !Digits(text, 23, 2, &minutes)) return std::nullopt;
  } else if (text.size() == 24) {
    if (!Digits(text, 20, 2, &hours) || !Digits(text, 22, 2, &minutes)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (hours > 18 || minutes > 59) return std::nullopt;
  const long seconds = (hours * 60L + minutes) * 60L;
  return std::make_pair(sign == '-' ? -seconds : seconds, size_t{19});
}

// An ISO text with an offset: the instant it names.
std::optional<std::time_t> ParseWithOffset(const std::string& text) {
  const auto offset = TrailingOffset(text);
  if (!offset) return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, &year) || text[4] != '-' || !Digits(text, 5, 2, &month) || text[7] != '-' ||
      !Digits(text, 8, 2, &day) || (text[10] != 'T' && text[10] != ' ') || !Digits(text, 11, 2, &hour) ||
      text[13] != ':' || !Digits(text, 14, 2, &minute) || text[16] != ':' || !Digits(text, 17, 2, &second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  const std::tm asRead = fields;
  const std::time_t utc = timegm(&fields);
  if (fields.tm_year != asRead.tm_year || fields.tm_mon != asRead.tm_mon || fields.tm_mday != asRead.tm_mday) {
    return std::nullopt;
  }
  return static_cast<std::time_t>(static_cast<int64_t>(utc) - offset->first);
}

std::tm Local(std::time_t when) {
  std::tm fields{};
  localtime_r(&when, &fields);
  return fields;
}

// The same time of day `days` later, as the local clock shows it.
std::time_t AddDays(std::time_t date, int64_t days) {
  if (days > INT_MAX / 2 || days < INT_MIN / 2) return static_cast<std::time_t>(date + days * 86400);
  std::tm fields = Local(date);
  fields.tm_mday += static_cast<int>(days);
  fields.tm_isdst = -1;
  const std::time_t moved = std::mktime(&fields);
  return moved == static_cast<std::time_t>(-1) ? static_cast<std::time_t>(date + days * 86400) : moved;
}

}  // namespace

std::optional<std::time_t> ParseEventDate(const std::string& text) {
  // Anything shorter cannot hold a date and a time; anything much longer is
  // not one of the forms (and get_time need not scan it).
  if (text.size() < 15 || text.size() > 64) return std::nullopt;
  if (HasUtcOffset(text)) return ParseWithOffset(text);
  if (auto iso = ParseWith(text, "%Y-%m-%dT%H:%M:%S")) return iso;
  if (auto iso = ParseWith(text, "%Y-%m-%d %H:%M:%S")) return iso;
  return ParseWith(text, "%a %b %d %H:%M:%S %Y");
}

bool HasUtcOffset(const std::string& text) {
  return text.size() >= 20 && std::isdigit(static_cast<unsigned char>(text[0])) && TrailingOffset(text).has_value();
}

std::string FormatEventDate(std::time_t when) {
  const std::tm fields = Local(when);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  return text;
}

std::string FormatStoredDate(std::time_t when) {
  const std::tm fields = Local(when);
  const long offset = fields.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[48];
  std::snprintf(text, sizeof text, "%s%c%02ld:%02ld", FormatEventDate(when).c_str(), offset < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return text;
}

std::string FormatClientDate(std::time_t when) {
  // The C locale's names, whatever locale the process runs in.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm fields = Local(when);
  char text[48];
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", kDays[fields.tm_wday % 7], kMonths[fields.tm_mon % 12],
                fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, fields.tm_year + 1900);
  return text;
}

std::time_t NextRunTime(std::time_t date, long spanMinutes) {
  if (spanMinutes > 0 && spanMinutes % kMinutesPerDay == 0) return AddDays(date, spanMinutes / kMinutesPerDay);
  return static_cast<std::time_t>(static_cast<int64_t>(date) + static_cast<int64_t>(spanMinutes) * 60);
}

std::time_t NextDueTime(std::time_t due, std::time_t now, long intervalMinutes) {
  if (intervalMinutes < 1 || due >= now) return due;
  const int64_t span = static_cast<int64_t>(intervalMinutes) * 60;
  const int64_t behind = static_cast<int64_t>(now) - static_cast<int64_t>(due);
  if (intervalMinutes % kMinutesPerDay != 0) {
    // Elapsed time: the first whole interval at or after now.
    const int64_t steps = (behind + span - 1) / span;
    return static_cast<std::time_t>(static_cast<int64_t>(due) + steps * span);
  }
  // Whole days, on the local clock: counted from `due` each time, so that
  // a day the clocks change does not move the later ones. The estimate is
  // at most an hour off, less than one step.
  const int64_t days = intervalMinutes / kMinutesPerDay;
  int64_t steps = std::max<int64_t>(behind / span - 1, 0);
  std::time_t next = AddDays(due, steps * days);
  while (next < now) {
    const std::time_t later = AddDays(due, ++steps * days);
    if (later <= next) return static_cast<std::time_t>(static_cast<int64_t>(now) + span);  // a clock that does not move on
    next = later;
  }
  return next;
}

}  // namespace nim::admin
