#include "admin/event_date.h"

#include <iomanip>
#include <locale>
#include <sstream>

namespace nim::admin {
namespace {

// Reads one form; the whole text must be used. tm_isdst -1 lets mktime
// choose the offset that was in force at that time.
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

}  // namespace

std::optional<std::time_t> ParseEventDate(const std::string& text) {
  // Anything shorter cannot hold a date and a time; anything much longer is
  // not one of the two forms (and get_time need not scan it).
  if (text.size() < 15 || text.size() > 64) return std::nullopt;
  if (auto iso = ParseWith(text, "%Y-%m-%dT%H:%M:%S")) return iso;
  if (auto iso = ParseWith(text, "%Y-%m-%d %H:%M:%S")) return iso;
  return ParseWith(text, "%a %b %d %H:%M:%S %Y");
}

std::string FormatEventDate(std::time_t when) {
  std::tm fields{};
  localtime_r(&when, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  return text;
}

std::time_t NextRunTime(std::time_t date, long spanMinutes) {
  // Calendar arithmetic, so a daily event keeps its hour across a change of
  // the clocks.
  std::tm fields{};
  localtime_r(&date, &fields);
  fields.tm_min += static_cast<int>(spanMinutes);
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

std::time_t NextDueTime(std::time_t due, std::time_t now, long intervalMinutes) {
  if (intervalMinutes < 1 || due >= now) return due;
  const long long span = static_cast<long long>(intervalMinutes) * 60;
  // Skip the whole intervals at once, then step the last few so the result
  // follows local time as NextRunTime does.
  const long long behind = static_cast<long long>(now - due) / span;
  std::time_t next = behind > 2 ? static_cast<std::time_t>(due + (behind - 2) * span) : due;
  while (next < now) {
    const std::time_t later = NextRunTime(next, intervalMinutes);
    if (later <= next) return now + span;  // a clock that does not move on
    next = later;
  }
  return next;
}

}  // namespace nim::admin
