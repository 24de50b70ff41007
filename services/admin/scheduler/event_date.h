#pragma once
// The scheduler's date texts. Clients are handed local time as the C
// locale's "%c" text ("Sat Dec 12 08:00:00 2026"), whatever the service's
// own locale; the tables hold ISO 8601 local time with its offset
// ("2026-12-12T08:00:00+01:00"), which names one instant even in the hour
// that repeats when the clocks go back. Read are those two forms, and ISO
// 8601 local time without an offset, as earlier versions stored it and as
// the console writes it.

#include <ctime>
#include <optional>
#include <string>

namespace nim::admin {

// The longest repeat interval an event may have: one leap year, in minutes.
constexpr long kLongestIntervalMinutes = 366L * 24 * 60;

// The instant the text names; none for a text that is not one of the
// forms, names a day or an offset that does not exist, or has anything
// after the date. A text without an offset is local time; in the hour the
// clocks repeat it names one of the two instants.
std::optional<std::time_t> ParseEventDate(const std::string& text);

// Whether the text carries its offset from UTC (and so names one instant).
bool HasUtcOffset(const std::string& text);

// The local time as ISO 8601 text without an offset, to the second.
std::string FormatEventDate(std::time_t when);
// The local time as ISO 8601 text with its offset: the tables' form.
std::string FormatStoredDate(std::time_t when);
// The local time as the C locale's "%c" text: the clients' form.
std::string FormatClientDate(std::time_t when);

// The date moved on by a span of minutes. A span of whole days keeps the
// time of day across a change of the clocks; any other span counts
// elapsed time, so an hourly event runs once an hour also in the night the
// clocks change. Computed in 64 bits: a span of any size cannot overflow.
std::time_t NextRunTime(std::time_t date, long spanMinutes);

// The first time not before `now` that lies a whole number of intervals
// after `due`; `due` itself when it is not before `now`. Computed, not
// stepped, so a date years old costs no more than a recent one.
std::time_t NextDueTime(std::time_t due, std::time_t now, long intervalMinutes);

}  // namespace nim::admin
