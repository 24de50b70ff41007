/*
 * Splits goals text into records and formats single records, with no state kept between calls. A
 * formatted line reads back unchanged only if IsWritableGoalName accepts its name and the caller
 * keeps line breaks out of the value.
 */
#include "goals_file.h"

namespace nim::tervak {

GoalsFileText ParseGoalsText(const std::string& text) {
  GoalsFileText parsed;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, (end == std::string::npos ? text.size() : end) - start);
    start = next;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find('|');
    size_t second = first == std::string::npos ? std::string::npos : line.find('|', first + 1);
    if (second == std::string::npos) {
      if (!line.empty()) ++parsed.unreadable;
      continue;
    }
    // Only the first two bars split: "se|A|x|y" has them at 2 and 4, which gives the name "A" and
    // the value "x|y".
    GoalLine record{line.substr(first + 1, second - first - 1), line.substr(second + 1)};
    if (line.compare(0, first, "se") == 0 && first == 2) {
      parsed.has_se = true;
      parsed.se = std::move(record);
    } else {
      parsed.dsm.push_back(std::move(record));
    }
  }
  return parsed;
}

bool IsWritableGoalName(const std::string& name) {
  return name.find_first_of("|\r\n") == std::string::npos;
}

std::string FormatGoalLine(const std::string& kind, const std::string& name, const std::string& value) {
  return kind + "|" + name + "|" + value + "\r\n";
}

}  // namespace nim::tervak
