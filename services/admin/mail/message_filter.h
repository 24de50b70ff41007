#pragma once
// What the mail targets' filter needs of one system-message line. Lines
// come from the servers' loggers as "-E:date-time text|context|server|TID:n"
// (or "-W:" for a warning); the source is the sending server's name.

#include <string>
#include <string_view>

namespace nim::admin {

struct ParsedMessage {
  short msgType = 1;
  // 2 for an error line, 1 otherwise.
  short severity = 1;
  // The text between the last two vertical bars; "*" without two bars.
  std::string srcID = "*";
};

ParsedMessage ParseMessage(std::string_view line);

}  // namespace nim::admin
