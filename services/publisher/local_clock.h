#pragma once
// The local date and time stamped on published changes, behind a clock that
// tests replace with a fixed one.

#include <ctime>
#include <functional>
#include <string>

namespace nim::pastrel {

// Returns the local time broken down.
using LocalClock = std::function<std::tm()>;

// The machine's clock in its local time zone.
std::tm SystemLocalTime();

// "MM/DD/YY" and "HH:MM:SS" (24-hour clock), two digits each.
std::string FormatDate(const std::tm& time);
std::string FormatTime(const std::tm& time);

}  // namespace nim::pastrel
