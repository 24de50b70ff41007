#pragma once
// Reading log text back in tests.

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace nim::test {

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Tag, date, time, text, two context strings and the thread id.
inline const std::regex& StampedLine() {
  static const std::regex shape(
      R"(-[TIWE]:\d\d/\d\d/\d\d-\d\d:\d\d:\d\d .*\|[^|]*\|[^|]*\|TID:\d+)");
  return shape;
}

}  // namespace nim::test
