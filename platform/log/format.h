#pragma once
// The one formatter of log and message texts.
//
// Texts given by number (the string tables of the libraries and services)
// are looked up by their owner and formatted here; the sync engine's
// numbered texts are never handed to printf and take their arguments
// through SubstituteArguments instead.

#include <cstdarg>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nim::log {

// The longest line the message and server logs format.
constexpr size_t kLineLimit = 1023;

// Formats with printf rules into at most `max_chars` characters; a longer
// result is cut there. A null format gives an empty text; a format error
// gives an empty text and sets *failed when asked.
std::string FormatLimitedV(const char* format, va_list args, size_t max_chars = kLineLimit,
                           bool* failed = nullptr);
std::string FormatLimited(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces each "%s" or "%d" of the format, in order, by the next argument;
// place holders without an argument stay as they are.
std::string SubstituteArguments(std::string_view format, std::initializer_list<std::string> args);

}  // namespace nim::log
