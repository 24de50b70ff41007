#pragma once
// The scheduler's date texts: written as ISO 8601 local time
// ("2026-12-12T08:00:00"), read as that or as the C locale's "%c" text
// ("Sat Dec 12 08:00:00 2026"), which consoles and older tables hold.

#include <ctime>
#include <optional>
#include <string>

namespace nim::admin {

// The local time the text names; none for a text that is not one of the two
// forms, names a day that does not exist, or has anything after the date.
std::optional<std::time_t> ParseEventDate(const std::string& text);

// The local time as ISO 8601 text, to the second.
std::string FormatEventDate(std::time_t when);

// The date moved on by a span of minutes.
std::time_t NextRunTime(std::time_t date, long spanMinutes);

// The first time after `now` that lies a whole number of intervals after
// `due`; `due` itself when it is not before `now`. Computed, not stepped, so
// a date years old costs no more than a recent one.
std::time_t NextDueTime(std::time_t due, std::time_t now, long intervalMinutes);

}  // namespace nim::admin
