#pragma once
// Character-level helpers of addressing strings, shared by the node classes
// and the change-descriptor reader. Internal to the library.

#include <climits>
#include <cstddef>

namespace nim::protocol {

// The C library's white space in the "C" locale, independent of the
// process locale.
inline bool IsPathSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline const char* SkipPathSpace(const char* p) {
  while (*p && IsPathSpace(*p)) ++p;
  return p;
}

inline bool IsBlankPath(const char* p) { return p == nullptr || *SkipPathSpace(p) == '\0'; }

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an optionally signed decimal number at p. Answers the first
// character after it, or null when there are no digits or the number does
// not fit an int.
inline const char* ParseDecimal(const char* p, int* number) {
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  if (!IsDigit(*p)) return nullptr;
  long long v = 0;
  for (; IsDigit(*p); ++p) {
    v = v * 10 + (*p - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return nullptr;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return nullptr;
  *number = static_cast<int>(v);
  return p;
}

}  // namespace nim::protocol
