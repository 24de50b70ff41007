#pragma once
// The argument rules the operations share: lengths without the terminator,
// digits, printable bytes, and the bounded copy into a fixed field.
#include <cstddef>
#include <cstring>

namespace nim::fennor {

// Characters before the terminator, looking at no more than limit + 1.
inline size_t BoundedLength(const char* text, size_t limit) { return strnlen(text, limit + 1); }

// Present and from min to max characters.
inline bool HasLength(const char* text, size_t min, size_t max) {
  if (text == nullptr) return false;
  const size_t n = BoundedLength(text, max);
  return n >= min && n <= max;
}

inline bool AllDigits(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// A mailbox number: 3 to 10 digits.
inline bool IsMailboxNumber(const char* text) { return HasLength(text, 3, 10) && AllDigits(text); }

// Every byte from 0x20 to 0x7F; a byte of 0x80 or above is a control byte.
inline bool AllPrintable(const char* text, size_t limit) {
  for (size_t i = 0; i < limit && text[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7F) return false;
  }
  return true;
}

// A bounded copy that fills the rest of the field with zeros and always
// leaves a terminator; null gives the empty field.
template <size_t N>
void CopyField(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  if (text != nullptr) std::memcpy(field, text, strnlen(text, N - 1));
}

}  // namespace nim::fennor
