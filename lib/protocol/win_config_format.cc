/*
 * Builds keys from a printf-style format and an index, and reads the decimal number at the start
 * of a text. The two functions are independent and keep no state, and neither reports an error: a
 * conversion that can't take the index stays as text, and a text without a number gives 0.
 */
#include "protocol/win_config_format.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace nim::config {

std::string FormatIndexedKey(const char* format, int index) {
  std::string out;
  if (!format) return out;
  const size_t length = std::strlen(format);
  size_t i = 0;
  while (i < length) {
    if (format[i] != '%') {
      out += format[i++];
      continue;
    }
    // "%%" stands for one percent sign: "a%%b" gives "a%b".
    if (i + 1 < length && format[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    size_t j = i + 1;
    std::string spec = "%";
    while (j < length && std::strchr("-+ #0", format[j])) spec += format[j++];
    int width_digits = 0;
    while (j < length && format[j] >= '0' && format[j] <= '9') {
      // Digits past the second are dropped, so "%123d" formats as "%12d".
      if (++width_digits <= 2) spec += format[j];  // widths beyond 99 are not keys
      ++j;
    }
    while (j < length && std::strchr("hlLqjzt", format[j])) ++j;  // every conversion takes an int here
    if (j < length && std::strchr("diuxXo", format[j])) {
      spec += format[j];
      char buffer[128];
      const bool is_signed = format[j] == 'd' || format[j] == 'i';
      const int n = is_signed ? std::snprintf(buffer, sizeof buffer, spec.c_str(), index)
                              : std::snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<unsigned>(index));
      if (n > 0) out.append(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
      i = j + 1;
    } else {
      // Copies just the percent sign and goes on right behind it, so "%s" or "%.3d" comes out
      // unchanged.
      out += format[i++];
    }
  }
  return out;
}

int ParseLeadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Holding the value at 2147483648 stops overflow on long digit runs, yet still lets
    // "-2147483648" reach INT_MIN.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace nim::config
