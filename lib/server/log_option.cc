/*
 * Splits a log option at its first colon, then the remainder at its first point.
 */
#include "server/log_option.h"

#include "server/decimal.h"

namespace nim::server {

LogOption ParseLogOption(const std::string& option) {
  LogOption out;
  const auto colon = option.find(':');
  if (colon == std::string::npos || colon == 1) {
    out.file_name = option;
    return out;
  }
  out.file_name = option.substr(0, colon);
  const std::string rest = option.substr(colon + 1);
  // Only the part after the colon is searched, so "a.log:500.20" gives cap 500 and percent 20
  // despite the point in the name.
  const auto point = rest.find('.');
  if (point == std::string::npos) {
    out.cap_kb = ParseDecimal(rest);
    out.percent = 10;
  } else {
    out.cap_kb = ParseDecimal(rest.substr(0, point));
    out.percent = ParseDecimal(rest.substr(point + 1));
  }
  if (out.cap_kb == 0) out.cap_kb = -1;
  return out;
}

}  // namespace nim::server
