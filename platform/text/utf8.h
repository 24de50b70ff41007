#pragma once
// Reading UTF-8 byte by byte, for code that must tell well-formed text from
// bytes that only look like it (values from a directory or a peer).

#include <cstddef>

namespace nim::text {

// The length of the well-formed multi-byte UTF-8 sequence at p (shortest
// form, no surrogates, at most U+10FFFF), with its code point in `code`;
// 0 when the bytes there are no such sequence. A byte below 0x80 is no
// multi-byte sequence either: callers take those themselves.
inline size_t DecodeUtf8Sequence(const unsigned char* p, const unsigned char* end, unsigned int* code) {
  const unsigned char c = *p;
  size_t length;
  unsigned int value;
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
    value = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    value = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    value = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    value = (value << 6) | (p[i] & 0x3f);
  }
  if (length == 3 && (value < 0x800 || (value >= 0xd800 && value <= 0xdfff))) return 0;
  if (length == 4 && (value < 0x10000 || value > 0x10ffff)) return 0;
  *code = value;
  return length;
}

}  // namespace nim::text
