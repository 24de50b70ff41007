/*
 * Turns formats and arguments into log text in two separate ways: by printf rules with a length
 * limit, or by plain replacement that never hands the format to printf.
 */
#include "log/format.h"

#include <cstdio>
#include <vector>

namespace nim::log {

std::string FormatLimitedV(const char* format, va_list args, size_t max_chars, bool* failed) {
  if (failed != nullptr) *failed = false;
  if (format == nullptr) return std::string();
  // One more than the limit, for the terminating zero: vsnprintf cuts at 1023 characters in a
  // buffer of 1024.
  std::vector<char> buffer(max_chars + 1, '\0');
  if (std::vsnprintf(buffer.data(), buffer.size(), format, args) < 0) {
    if (failed != nullptr) *failed = true;
    return std::string();
  }
  return std::string(buffer.data());
}

std::string FormatLimited(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatLimitedV(format, args);
  va_end(args);
  return text;
}

std::string SubstituteArguments(std::string_view format, std::initializer_list<std::string> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'd') &&
        next != args.end()) {
      // The argument goes straight to the output and is not scanned again, so a "%d" inside it
      // stays text.
      out += *next++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace nim::log
