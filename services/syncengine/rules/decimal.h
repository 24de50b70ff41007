#pragma once
// Numbers of the rule language and of its configuration files: decimal text
// read as a signed 32-bit integer the way C's atoi reads it (leading white
// space, an optional sign, digits up to the first other character, 0 when
// there are none), except that overflow wraps instead of being undefined.

#include <cstdint>
#include <string>
#include <string_view>

namespace nim::lumbra {

inline int32_t ParseDecimal32(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

inline std::string FormatDecimal(int32_t value) { return std::to_string(value); }

}  // namespace nim::lumbra
