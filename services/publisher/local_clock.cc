/*
 * Reads the local time and formats its date and time parts through one shared helper.
 */
#include "publisher/local_clock.h"

#include <cstdio>

namespace nim::pastrel {

namespace {

std::string TwoDigits(int a, char sep1, int b, char sep2, int c) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d%c%02d%c%02d", a, sep1, b, sep2, c);
  return text;
}

}  // namespace

std::tm SystemLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::string FormatDate(const std::tm& time) {
  // tm_mon counts from 0 and tm_year from 1900: month 2, day 5, year 124 give 03/05/24.
  return TwoDigits(time.tm_mon + 1, '/', time.tm_mday, '/', time.tm_year % 100);
}

std::string FormatTime(const std::tm& time) { return TwoDigits(time.tm_hour, ':', time.tm_min, ':', time.tm_sec); }

}  // namespace nim::pastrel
