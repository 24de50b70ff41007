/*
 * Passes format and arguments on to the log library's formatter.
 */
#include "server/text_format.h"

#include "log/format.h"

namespace nim::server {

std::string FormatLimited(const char* format, va_list args) {
  return nim::log::FormatLimitedV(format, args);
}

}  // namespace nim::server
