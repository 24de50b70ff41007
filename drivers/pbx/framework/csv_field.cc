/*
 * Reads a line field by field: the pointer answered for one field is the text to pass for the
 * next, and null stops the walk.
 */
#include "framework/csv_field.h"

#include <algorithm>

namespace nim::dsdriver {

const char* ParseCsvField(const char* text, std::string& target, size_t size) {
  target.clear();
  if (text == nullptr || size == 0) return nullptr;
  const size_t keep = size - 1;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '"') {
    ++p;
    for (;;) {
      if (*p == '\0') return nullptr;  // unterminated quote
      if (*p == '"') {
        if (p[1] != '"') break;
        ++p;  // a doubled quote stands for one
      }
      // Tested before a character is added, so exactly size-1 characters still fit: with size 4,
      // "abc" is read and "abcd" refused.
      if (target.size() == keep) return nullptr;
      target.push_back(*p++);
    }
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != ',') return nullptr;
    return p + 1;
  }
  const char* start = p;
  while (*p != '\0' && *p != ',') ++p;
  if (*p != ',') return nullptr;
  target.assign(start, std::min(static_cast<size_t>(p - start), keep));
  return p + 1;
}

}  // namespace nim::dsdriver
