#include "admin/mail/message_filter.h"

namespace nim::admin {

ParsedMessage ParseMessage(std::string_view line) {
  ParsedMessage parsed;
  std::string_view tag = line;
  std::string_view kept = line;
  if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    tag = line.substr(0, colon);
    kept = line.substr(colon + 1);
  }
  parsed.severity = tag == "-E" ? 2 : 1;
  // The text after the last bar is the writing thread's id; the source is
  // the field before it.
  const size_t last = kept.rfind('|');
  if (last == std::string_view::npos) return parsed;
  const std::string_view before = kept.substr(0, last);
  const size_t previous = before.rfind('|');
  if (previous == std::string_view::npos) return parsed;
  parsed.srcID = std::string(before.substr(previous + 1));
  return parsed;
}

}  // namespace nim::admin
