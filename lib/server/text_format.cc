#include "server/text_format.h"

#include <cstdio>

namespace nim::server {

std::string FormatLimited(const char* format, va_list args) {
  char buf[1024] = {};
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  if (n < 0) return std::string();
  return std::string(buf);
}

}  // namespace nim::server
